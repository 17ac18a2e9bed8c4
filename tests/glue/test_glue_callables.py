"""The cache of Python callables (gl::lazy) and the checked-result helper (gl::checked)."""
import os
import sys

import numpy as np
import pytest

from fixtures.child import run_python
from zyvratoolkit import _glue_testing as gt


@pytest.mark.parametrize(
    "dotted, expected",
    [
        ("os.path.join", os.path.join),
        ("numpy.clip", np.clip),
        ("numpy.linalg.LinAlgError", np.linalg.LinAlgError),
        ("builtins.int", int),
        ("os", os),
    ],
)
def test_lazy_finds_the_object_at_a_dotted_name(dotted, expected):
    assert gt.lazy(dotted) is expected
    assert gt.lazy_object(dotted) is expected


def test_lazy_keeps_the_first_object_found(monkeypatch):
    original = gt.lazy("json.dumps")
    import json

    assert original is json.dumps
    monkeypatch.setattr(json, "dumps", lambda *a, **k: "patched")
    # Cached: a later replacement of the module attribute is not seen.
    assert gt.lazy("json.dumps") is original
    assert gt.lazy_object("json.dumps") is original


def test_lazy_imports_a_submodule_its_package_does_not_import():
    # In a fresh interpreter, so the submodule is certainly not imported yet.
    code = (
        "import sys\n"
        "from zyvratoolkit import _glue_testing as gt\n"
        "assert 'xml.dom.minidom' not in sys.modules\n"
        "f = gt.lazy('xml.dom.minidom.parseString')\n"
        "import xml.dom.minidom\n"
        "print(f is xml.dom.minidom.parseString)\n"
    )
    out = run_python(code)
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize(
    "dotted, error",
    [
        ("no_such_module_zyvra.thing", ModuleNotFoundError),
        ("os.no_such_attribute_zyvra", AttributeError),
        ("xml.no_such_submodule_zyvra", ModuleNotFoundError),
    ],
)
def test_lazy_raises_for_a_missing_name_and_caches_nothing(dotted, error):
    for _ in range(2):  # the failure is not cached: the second call looks again
        with pytest.raises(error):
            gt.lazy(dotted)


def test_lazy_failure_is_retried_once_the_name_exists():
    mod = type(sys)("zyvra_lazy_probe")
    sys.modules["zyvra_lazy_probe"] = mod
    try:
        with pytest.raises(AttributeError):
            gt.lazy("zyvra_lazy_probe.value")
        mod.value = marker = object()
        assert gt.lazy("zyvra_lazy_probe.value") is marker
        del mod.value
        assert gt.lazy("zyvra_lazy_probe.value") is marker  # cached, held by the cache
    finally:
        del sys.modules["zyvra_lazy_probe"]


def test_lazy_object_outlives_the_last_python_reference():
    code = (
        "import gc, sys\n"
        "m = type(sys)('zyvra_probe'); sys.modules['zyvra_probe'] = m\n"
        "class Thing: pass\n"
        "m.thing = Thing()\n"
        "from zyvratoolkit import _glue_testing as gt\n"
        "first = gt.lazy('zyvra_probe.thing')\n"
        "del m.thing, sys.modules['zyvra_probe'], m, first\n"
        "gc.collect()\n"
        "print(type(gt.lazy('zyvra_probe.thing')).__name__)\n"
    )
    out = run_python(code)
    assert out.stdout.strip() == "Thing"


def test_checked_takes_over_a_new_reference():
    key = "k"
    value = object()
    before = sys.getrefcount(value)
    for _ in range(100):
        assert gt.checked_item({key: value}, key) is value
    # A leaked (not stolen) reference would add one per call.
    assert sys.getrefcount(value) <= before + 1


def test_checked_raises_the_pending_error():
    with pytest.raises(KeyError) as info:
        gt.checked_item({}, "missing")
    assert info.value.args == ("missing",)
    with pytest.raises(LookupError, match="set before the null result"):
        gt.checked_null_without_error()
