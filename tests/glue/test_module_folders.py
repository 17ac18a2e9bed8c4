"""A folder holding module.cpp is one module built from every file in it; the files in such a
folder are never modules of their own. Every module starts in the glue's module scope."""
import importlib.util
import pathlib

import pytest

import zyvratoolkit
from zyvratoolkit import _rules_testing as rt


def test_a_folder_is_one_module_made_of_all_its_files():
    # call_target is defined in module.cpp, truth in the folder's second file.
    assert rt.call_target(-3) == 3
    assert rt.truth(1) is True
    found = importlib.util.find_spec("zyvratoolkit._rules_testing")
    assert pathlib.Path(found.origin).name.startswith("_rules_testing.")


def test_files_inside_a_module_folder_are_not_modules():
    built = pathlib.Path(zyvratoolkit.__file__).parent
    strays = [p for p in built.rglob("*") if p.name.split(".")[0] in ("module", "pyrules_cases")]
    assert strays == []


def test_the_module_entry_opens_the_module_scope():
    # No generated signature line before the hand-written documentation ...
    assert rt.documented.__doc__ == (
        "documented(x)\n\n    Returns x; its documentation is exactly this text.\n")
    # ... and the core's errors are translated (KeyError, not pybind11's RuntimeError).
    with pytest.raises(KeyError):
        rt.raise_core_key_error()


def test_every_module_folder_of_the_package_builds_one_module():
    # Each folder under cpp/modules holding module.cpp is the module named after the folder;
    # its other files (rawstream's flow and components, smooth_hypnogram's own rules,
    # Sleep_Stage_Nets's tensor descriptions) are never modules of their own.
    modules = pathlib.Path(__file__).resolve().parents[2] / "cpp" / "modules"
    built = pathlib.Path(zyvratoolkit.__file__).parent
    folders = sorted(p.parent for p in modules.rglob("module.cpp"))
    assert folders, "no module folder found under cpp/modules"
    for folder in folders:
        dotted = ".".join(("zyvratoolkit",) + folder.relative_to(modules).parts)
        assert importlib.util.find_spec(dotted) is not None, dotted
        place = built.joinpath(*folder.relative_to(modules).parts[:-1])
        for source in folder.glob("*.cpp"):
            if source.name != "module.cpp":
                assert list(place.glob(source.stem + ".*")) == [], source
