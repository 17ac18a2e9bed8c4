"""A plain `pip install` gives modules that import: every third-party distribution that a
module of the package loads when it is imported is one its runtime requirements name, or one
that those need in turn (extras excluded). Checked in a fresh interpreter that imports every
module of the package."""
import importlib.metadata as metadata
import json
import os
import pathlib
import subprocess
import sys

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

import zyvratoolkit

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"

IMPORT_ALL = """
import importlib, json, pkgutil, sys
before = set(sys.modules)
import zyvratoolkit
failed = {}
names = []
for info in pkgutil.walk_packages(zyvratoolkit.__path__, "zyvratoolkit."):
    names.append(info.name)
    try:
        importlib.import_module(info.name)
    except Exception as e:
        failed[info.name] = repr(e)
loaded = sorted({n.partition(".")[0] for n in set(sys.modules) - before})
print(json.dumps({"modules": names, "failed": failed, "loaded": loaded}))
"""


def installed_metadata():
    """The metadata of the installed zyvratoolkit distribution whose files hold the package
    imported here, or None for a development build (which carries none)."""
    init = pathlib.Path(zyvratoolkit.__file__).resolve()
    for dist in metadata.distributions():
        if canonicalize_name(dist.metadata["Name"] or "") != "zyvratoolkit":
            continue
        for f in dist.files or []:
            if pathlib.Path(dist.locate_file(f)).resolve() == init:
                return dist
    return None


def runtime_requirements():
    dist = installed_metadata()
    if dist is not None:
        return dist.requires or []
    tomllib = pytest.importorskip("tomllib")
    return tomllib.loads(PYPROJECT.read_text())["project"]["dependencies"]


def applies(requirement):
    """Whether pip installs this requirement without any extra being asked for."""
    return requirement.marker is None or requirement.marker.evaluate({"extra": ""})


def allowed_distributions(todo=None):
    """The runtime requirements (or the requirements `todo`) and, through the installed
    distributions, all they need."""
    if todo is None:
        todo = [Requirement(r) for r in runtime_requirements()]
    todo = [r for r in todo if applies(r)]
    seen = set()
    while todo:
        name = canonicalize_name(todo.pop().name)
        if name in seen:
            continue
        seen.add(name)
        try:
            needs = metadata.requires(name) or []
        except metadata.PackageNotFoundError:
            continue
        todo.extend(r for r in map(Requirement, needs) if applies(r))
    return seen


def optional_distributions(allowed):
    """What the distributions in `allowed` name under their extras, with all they need: some
    import such a distribution where it is installed (scikit-image 0.24, the newest for Python
    3.9, imports pooch), and then a process loads it only where something else brought it."""
    extras = []
    for name in allowed:
        try:
            needs = metadata.requires(name) or []
        except metadata.PackageNotFoundError:
            continue
        for req in map(Requirement, needs):
            if req.marker is not None and not applies(req):
                req.marker = None
                extras.append(req)
    return allowed_distributions(extras) - allowed


def distributions_of_top_level_modules():
    if hasattr(metadata, "packages_distributions"):
        return {top: {canonicalize_name(d) for d in dists}
                for top, dists in metadata.packages_distributions().items()}
    # Python 3.9's importlib.metadata lacks packages_distributions: the same from each
    # distribution's top_level.txt, or else the top folders and modules of its files.
    owners = {}
    for dist in metadata.distributions():
        name = canonicalize_name(dist.metadata["Name"] or "")
        tops = (dist.read_text("top_level.txt") or "").split()
        if not tops:
            tops = {f.parts[0].partition(".")[0] if len(f.parts) == 1 else f.parts[0]
                    for f in dist.files or [] if f.suffix in (".py", "") or len(f.parts) > 1}
        for top in tops:
            owners.setdefault(top, set()).add(name)
    return owners


@pytest.fixture(scope="module")
def imported():
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zyvratoolkit.__file__)))
    env = {**os.environ, "PYTHONPATH": package_root, "TF_CPP_MIN_LOG_LEVEL": "3"}
    proc = subprocess.run([sys.executable, "-c", IMPORT_ALL], env=env, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


# Modules that decrypt model resources while they load (and the modules importing them):
# without a deployment's resources and key they fail with the loader's own error, after their
# imports have run.
LOADS_RESOURCES = {
    "zyvratoolkit.STATE.algorithms.sleep_bundle",
    "zyvratoolkit.STATE.algorithms.sleep_kova",
    "zyvratoolkit.STATE.algorithms.kova",
}


def test_every_module_imports(imported):
    assert "zyvratoolkit.STATE.algorithms.breath_rate" in imported["modules"]
    failed = dict(imported["failed"])
    for name in LOADS_RESOURCES & set(failed):
        error = failed.pop(name)
        assert "ZYVRA_MODEL_KEY" in error or error.startswith("FileNotFoundError"), error
    assert failed == {}


def test_modules_load_only_distributions_the_runtime_requirements_bring(imported):
    allowed = allowed_distributions()
    optional = optional_distributions(allowed)
    owners = distributions_of_top_level_modules()
    foreign = {}
    for top in imported["loaded"]:
        dists = owners.get(top, set()) - {"zyvratoolkit"}
        # Standard library modules and the package itself belong to no other distribution.
        if dists and not dists & allowed:
            foreign[top] = sorted(dists)
    # What a runtime requirement loads only where it finds it installed is no requirement.
    optional_found = {top for top, dists in foreign.items() if set(dists) <= optional}
    assert {top: d for top, d in foreign.items() if top not in optional_found} == {}, \
        f"loaded but not among the runtime requirements: {foreign}"


# ------------------------------------------------------------------ the supported targets
# `make check-targets` resolves every target with pip (it needs PyPI); here, without the
# network, the markers of pyproject.toml are evaluated for each target's environment as that
# tool does, and must hand each target the one TensorFlow its wheels are published as, a
# TensorFlow Lite interpreter that installs beside it, and the antropy its Python can run.


def load_check_targets():
    import importlib.util
    path = PYPROJECT.parent / "tools" / "check_targets.py"
    found = importlib.util.spec_from_file_location("check_targets", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def check_targets():
    return load_check_targets()


def declared_for(check_targets, name, extras=("",)):
    """{canonical name: [specifier strings]} of what pyproject.toml asks for on target
    `name`: the runtime requirements with extra "", and those of the extras named."""
    _, python_full, _, system = check_targets.TARGETS[name]
    environment = check_targets.marker_environment(python_full, system)
    pairs = [(r, e) for r, e in check_targets.declared_requirements(PYPROJECT) if e in extras]
    found = {}
    for text in check_targets.requirements_for(pairs, environment):
        req = Requirement(text)
        found.setdefault(canonicalize_name(req.name), []).append(str(req.specifier))
    return found


# target: (the TensorFlow distribution, whether LiteRT is declared, the antropy the test
# extra pins: the release whose conventions the tests compare with on that Python)
TARGETS = {
    "macos-x86_64-cp39": ("tensorflow", False, "==0.1.9"),
    "macos-arm64-cp39": ("tensorflow", True, "==0.1.9"),
    "linux-x86_64-cp39": ("tensorflow-cpu", True, "==0.1.9"),
    "linux-x86_64-cp312": ("tensorflow-cpu", True, "==0.2.3"),
}


def test_the_targets_are_the_supported_ones(check_targets):
    assert set(check_targets.TARGETS) == set(TARGETS)


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_each_target_gets_one_tensorflow_an_interpreter_and_an_antropy(check_targets, name):
    tensorflow, litert, antropy_pin = TARGETS[name]
    runtime = declared_for(check_targets, name)
    assert {"tensorflow", "tensorflow-cpu"} & set(runtime) == {tensorflow}
    assert len(runtime[tensorflow]) == 1
    assert ("ai-edge-litert" in runtime) == litert
    assert len(runtime["antropy"]) == 1
    with_tests = declared_for(check_targets, name, ("", "test"))
    assert antropy_pin in with_tests["antropy"]
    # The pin meets the runtime floor of the same target.
    floor = Requirement("antropy" + runtime["antropy"][0]).specifier
    assert antropy_pin.lstrip("=") in floor


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_no_requirement_is_left_to_an_unevaluated_marker(check_targets, name):
    """requirements_for hands pip requirement strings without markers: pip would evaluate
    them for this machine, not for the target."""
    _, python_full, _, system = check_targets.TARGETS[name]
    environment = check_targets.marker_environment(python_full, system)
    pairs = check_targets.declared_requirements(PYPROJECT)
    texts = check_targets.requirements_for(pairs, environment)
    assert texts and all(Requirement(t).marker is None for t in texts)
    assert any(canonicalize_name(Requirement(t).name) == "pytest" for t in texts)
