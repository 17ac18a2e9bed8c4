"""Windows that are not numbers (None, a list of None, text, an object array holding None,
datetimes, timedeltas, records) are refused by every eye detector with numpy's TypeError, as
the detectors' first numpy steps (np.array(x) * -1, x - np.mean(x), np.diff(x)) or the filter
arithmetic after them refuse them, and before any state moves: the detector, and the
module-wide gaze chains every gaze detector shares, then give on good windows exactly what a
detector never given bad input gives. Each detector runs in a fresh interpreter (a crash fails
the test, and the module-wide chains start untouched there), once after the bad windows and
once without them."""
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from fixtures.child import run_python

N = 500

# Bad windows, each as the source of an expression of the window length n.
BAD = {
    "None": "None",
    "list of None": "[None] * n",
    "one None among numbers": "[0.5] * (n - 1) + [None]",
    "object array of None": "np.array([None] * n, dtype=object)",
    "text": "'abc'",
    "numbers as text": "np.array(['1.5'] * n)",
    # Values the float64 conversion takes as numbers and numpy's arithmetic refuses.
    "datetime64": "np.array(['2024-01-01'] * n, dtype='M8[D]')",
    "timedelta64": "np.arange(n).astype('m8[ms]')",
    "one-field records": "np.zeros(n, dtype=[('uV', 'f8')])",
    "object datetime64": "np.array([np.datetime64('2024-01-01')] * n, dtype=object)",
}

PRELUDE = """
import json, sys
import numpy as np
from reference import eye as ref
from reference import eye_events as ev

BAD = {bad!r}
def bad_windows(n, good):
    # Both windows bad, and a good left window beside a bad right one: the right window is
    # refused before the left one has moved anything either.
    for name, source in BAD.items():
        value = eval(source, {{"np": np, "n": n}})
        yield name, value, value
        yield name + " (right only)", good, value

def refuses(call, n, good):
    for name, left, right in bad_windows(n, good):
        try:
            call(left, right)
        except TypeError:
            continue
        except BaseException as e:
            sys.exit(f"{{name}}: {{type(e).__name__}}: {{e}}")
        sys.exit(f"{{name}}: accepted")

GIVE_BAD = sys.argv[1] == "bad"
"""

GAZE_STREAM = """
lf5, rf6 = ref.eog_pair(30, ref.looks(30, seed=5), seed=5)
windows = ev.gaze_windows(lf5, rf6, n=500, stride=250)
"""

DETECTORS = {
    "eye_gesture.BlinkFinder.get_blink": """
from zyvratoolkit.STATE.algorithms import eye_gesture as eg
otel, oter = ev.blink_pair(30, ev.blink_train(30, seed=3), seed=3)
d = eg.BlinkFinder()
if GIVE_BAD:
    refuses(d.get_blink, 31, otel[:31])
    assert d.blink_eogl_hist == [] and d.blink_eogr_hist == [], "a history moved"
for start in range(0, len(otel) - 31, 31):
    d.get_blink(otel[start:start + 31], oter[start:start + 31])
print(json.dumps([d.detected_blink_indices, d.blink_eogl_hist, d.blink_eogr_hist]))
""",
    "gaze_finder.detect_gaze": GAZE_STREAM + """
from zyvratoolkit.STATE.algorithms import gaze_finder as gf
if GIVE_BAD:
    refuses(lambda l, r: gf.detect_gaze(l, r, 125, [], [], -0.75), N, windows[0][0])
ge, g, prev, out = [], [], -0.75, []
for l, r, end in windows:
    ids, ge, g, prev = gf.detect_gaze(l, r, 125, ge, g, prev, end / 125, **gf.lf5_rf6_gaze_params)
    out.append(ids)
# The chains' own states, which every later window continues from.
states = [s.z.tolist() for c in (gf.base_filter_eog, gf.eogl_filter, gf.eogr_filter)
          for s in c.filters]
print(json.dumps([out, ge, g, prev, states]))
""",
    "gesture.detect_gaze": GAZE_STREAM + """
from zyvratoolkit.STATE.algorithms import gesture
if GIVE_BAD:
    refuses(lambda l, r: gesture.detect_gaze(l, r, 125), N, windows[0][0])
out = [gesture.detect_gaze(l, r, 125) for l, r, _ in windows]
states = [s.z.tolist() for c in (gesture.base_filter_eog, gesture.eogl_filter,
                                 gesture.eogr_filter) for s in c.filters]
print(json.dumps([out, states]))
""",
    "gesture.GestureDetector.get_gesture": GAZE_STREAM + """
from zyvratoolkit.STATE.algorithms import gesture
d = gesture.GestureDetector()
if GIVE_BAD:
    refuses(d.get_gesture, N, windows[0][0])
    # A fresh detector shares the module's chains.
    d = gesture.GestureDetector()
out = [d.get_gesture(l, r) for l, r, _ in windows]
print(json.dumps(out))
""",
    "eye_gesture.GazeFinder.get_gaze": GAZE_STREAM + """
from zyvratoolkit.STATE.algorithms import eye_gesture as eg
from zyvratoolkit.STATE.algorithms import gaze_finder as gf
if GIVE_BAD:
    # A detector without its quality model: the windows are refused before it is consulted.
    d = eg.GazeFinder.__new__(eg.GazeFinder)
    refuses(d.get_gaze, N, windows[0][0])
    assert vars(d) == {}, vars(d)
ge, g, prev, out = [], [], -0.75, []
for l, r, end in windows:
    ids, ge, g, prev = gf.detect_gaze(l, r, 125, ge, g, prev, end / 125)
    out.append(ids)
print(json.dumps([out, ge, g, prev]))
""",
    "gaze_tracker.GazeFinder.get_gaze": GAZE_STREAM + """
from zyvratoolkit.STATE.algorithms import gaze_tracker as gt
d = gt.GazeFinder()
if GIVE_BAD:
    refuses(d.get_gaze, N, windows[0][0])
    assert not hasattr(d, "gaze_ID")
print(json.dumps([d.get_gaze(l, r) for l, r, _ in windows]))
""",
}


def run(detector, mode):
    code = textwrap.dedent(PRELUDE.format(bad=BAD)) + f"N = {N}\n" + DETECTORS[detector]
    return run_python(code, mode, timeout=300).stdout


@pytest.mark.parametrize("detector", sorted(DETECTORS))
def test_refused_before_any_state_moves(detector):
    # The two children are independent, and each spends most of its time loading TensorFlow:
    # they run side by side.
    with ThreadPoolExecutor(2) as pool:
        given_bad, untouched = pool.map(lambda mode: run(detector, mode), ["bad", "clean"])
    # The same code on the same samples in two processes: identical output, text and floats.
    assert given_bad == untouched
    assert given_bad.strip()


STATELESS = {
    "blink_finder.candidate_blink_region": ("zyvratoolkit.STATE.algorithms.blink_finder",
                                            "candidate_blink_region", ()),
    "blink_finder.get_blink_peak_inds": ("zyvratoolkit.STATE.algorithms.blink_finder",
                                         "get_blink_peak_inds", (125,)),
    "gaze_finder.get_lateral_gaze_direction": ("zyvratoolkit.STATE.algorithms.gaze_finder",
                                               "get_lateral_gaze_direction", ()),
    "gaze_finder.get_candidate_eye_movements": ("zyvratoolkit.STATE.algorithms.gaze_finder",
                                                "get_candidate_eye_movements", (125,)),
    "gesture.get_lateral_gaze_direction": ("zyvratoolkit.STATE.algorithms.gesture",
                                           "get_lateral_gaze_direction", ()),
    "gesture.get_candidate_eye_movements": ("zyvratoolkit.STATE.algorithms.gesture",
                                            "get_candidate_eye_movements", (125,)),
}


@pytest.mark.parametrize("function", sorted(STATELESS))
def test_stateless_eye_functions_refuse_what_numpy_refuses(function):
    module, name, rest = STATELESS[function]
    code = textwrap.dedent(PRELUDE.format(bad=BAD)) + textwrap.dedent(f"""
        import importlib
        f = getattr(importlib.import_module({module!r}), {name!r})
        refuses(lambda l, r: f(l, r, *{rest!r}), 64, np.zeros(64))
        print("refused")
        """)
    assert run_python(code, "bad").stdout.split() == ["refused"]


def test_the_refusal_is_numpys_own():
    """The error is the one numpy's arithmetic gives for those values."""
    from zyvratoolkit.STATE.algorithms import gaze_finder as gf

    for window, expected in (([None] * 8, "unsupported operand type(s) for -: 'NoneType'"),
                             (None, "unsupported operand type(s) for -: 'NoneType'"),
                             (np.array(["1.5"] * 8), "ufunc 'subtract'")):
        with pytest.raises(TypeError) as refused:
            gf.get_lateral_gaze_direction(window, np.zeros(8))
        assert expected in str(refused.value)
        with pytest.raises(TypeError) as by_numpy:
            np.subtract(np.asarray(window), 0.0)
        assert str(refused.value) == str(by_numpy.value)


@pytest.mark.parametrize("window", [
    np.arange(8.0), np.arange(8), np.arange(8.0)[::-1], list(range(8)), [0.5] * 8,
    np.array([1, 2.5, 3, 4, 5, 6, 7, 8], dtype=object), np.arange(8, dtype=np.float32),
    np.arange(8.0).astype(">f8"), [np.float64(v) for v in range(8)],
], ids=["float64", "int64", "reversed", "list of int", "list of float", "object of numbers",
        "float32", "big-endian", "numpy scalars"])
def test_numbers_of_any_form_are_read_as_numbers(window):
    from zyvratoolkit.STATE.algorithms import gaze_finder as gf

    right = -np.asarray(window, dtype=float)
    assert gf.get_lateral_gaze_direction(window, right) == gf.get_lateral_gaze_direction(
        np.asarray(window, dtype=float), right)
