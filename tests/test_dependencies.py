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


def allowed_distributions():
    """The runtime requirements and, through the installed distributions, all they need."""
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


def distributions_of_top_level_modules():
    return {top: {canonicalize_name(d) for d in dists}
            for top, dists in metadata.packages_distributions().items()}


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
    owners = distributions_of_top_level_modules()
    foreign = {}
    for top in imported["loaded"]:
        dists = owners.get(top, set()) - {"zyvratoolkit"}
        # Standard library modules and the package itself belong to no other distribution.
        if dists and not dists & allowed:
            foreign[top] = sorted(dists)
    assert foreign == {}, f"loaded but not among the runtime requirements: {foreign}"
