"""The TensorFlow Lite interpreter behind the model wrappers comes from LiteRT where it is
installed and from TensorFlow's own tf.lite where it is not (macOS x86_64 gets no LiteRT
beside TensorFlow 2.16.2). Each source runs the stage network stand-in, in a fresh interpreter
so that hiding LiteRT cannot touch this process, both the short way (the interpreter's native
wrapper, inputs written where they lie) and through the public methods; both must give the
numpy reference. The 3.9 environment here holds TensorFlow 2.16.2 (what macOS x86_64
resolves to) and LiteRT's floor (tools/constraints-3.9.txt), so under 3.9 these run on those."""
import importlib.metadata as metadata
import json

import numpy as np
import pytest

from standins import STAGE_FEATURES, STAGE_SPECTROGRAM

# Linear stand-in: float32 sums of 2,311 products of inputs in [0, 1) (or small integers scaled
# alike) and weights ~1/n; their rounding stays near 1e-6, far inside 1e-4.
ATOL = 1e-4

RUN = """
import json, sys, warnings
source, model, inputs, out = sys.argv[1:5]
if source == "tf.lite":
    sys.modules["ai_edge_litert"] = None  # as if LiteRT were not installed
import numpy as np
from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import Sleep_Stage_Nets as n
data = np.load(inputs)
forms = [
    lambda s, f: (s, f),
    lambda s, f: (s.astype(np.float32), np.asfortranarray(f)),
    lambda s, f: ((s * 10).astype(np.int64) / 10, f[None]),
]
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # tf.lite's interpreter announces its deprecation
    net = n.Sleep_Stage_TFLite_Self_Norm(model)
    cls = type(net.model_interpreter)
    short = [net.predict(*form(s, f)) for s, f in zip(data["spectrogram"], data["feat"])
             for form in forms]
    # A subclass is not the class the wrapper built: every step goes through its methods.
    net.model_interpreter.__class__ = type("Interpreter", (cls,), {})
    public = [net.predict(*form(s, f)) for s, f in zip(data["spectrogram"], data["feat"])
              for form in forms]
np.savez(out, short_probs=[p for p, _ in short], short_onset=[o for _, o in short],
         public_probs=[p for p, _ in public], public_onset=[o for _, o in public])
print(json.dumps({"module": cls.__module__, "name": cls.__name__}))
"""


def installed_version(*names):
    for name in names:
        try:
            return f"{name} {metadata.version(name)}"
        except metadata.PackageNotFoundError:
            pass
    return None


@pytest.mark.parametrize("source, module, distributions", [
    ("litert", "ai_edge_litert.", ("ai-edge-litert",)),
    ("tf.lite", "tensorflow.", ("tensorflow-cpu", "tensorflow")),
])
def test_each_interpreter_source_runs_the_network(source, module, distributions, standins,
                                                  tmp_path):
    from fixtures.child import run_python

    version = installed_version(*distributions)
    if version is None:
        pytest.skip(f"{source}: none of {distributions} is installed")
    rng = np.random.default_rng(11)
    spectrogram = rng.random((3,) + STAGE_SPECTROGRAM[1:])
    feat = rng.random((3,) + STAGE_FEATURES[1:])
    np.savez(tmp_path / "inputs.npz", spectrogram=spectrogram, feat=feat)
    proc = run_python(RUN, source, str(standins.stage_path), str(tmp_path / "inputs.npz"),
                      str(tmp_path / "out.npz"), timeout=300)
    chosen = json.loads(proc.stdout.splitlines()[-1])
    assert chosen["name"] == "Interpreter" and chosen["module"].startswith(module), \
        (chosen, version)

    out = np.load(tmp_path / "out.npz")
    # The spectrogram each form hands over (the third in tenths, rounded toward zero).
    forms = [lambda s: s, lambda s: s, lambda s: (s * 10).astype(np.int64) / 10]
    row = 0
    for s, f in zip(spectrogram, feat):
        for form in forms:
            ref_probs, ref_onset = standins.stage.reference(
                f.astype(np.float32).reshape(STAGE_FEATURES),
                form(s).astype(np.float32).reshape(STAGE_SPECTROGRAM))
            np.testing.assert_allclose(out["short_probs"][row], ref_probs[0], rtol=0,
                                       atol=ATOL, err_msg=version)
            np.testing.assert_allclose(out["short_onset"][row], ref_onset[0, 0], rtol=0,
                                       atol=ATOL, err_msg=version)
            row += 1
    assert row == len(out["short_probs"]) == 9
    # The short way cannot be told from the interpreter's own methods.
    np.testing.assert_array_equal(out["short_probs"], out["public_probs"], err_msg=version)
    np.testing.assert_array_equal(out["short_onset"], out["public_onset"], err_msg=version)
