#!/usr/bin/env python3
"""Resolves the dependencies that pyproject.toml declares, with its test and dev extras, for
every interpreter and system the package supports, from wheels only, with pip's resolver.
Nothing is installed; PyPI must be reachable.

pip's --platform and --python-version choose the wheels for a target but leave environment
markers to the interpreter running pip. So the markers are evaluated here for the target:
those of pyproject.toml with packaging.markers, and those of every requirement the resolver
meets on its way by handing pip's own marker evaluation the target's environment.

    tools/check_targets.py              every target; exit status 1 if one does not resolve
    tools/check_targets.py NAME...      only those targets (see --list)
"""
import argparse
import concurrent.futures
import json
import pathlib
import subprocess
import sys
import tempfile

try:
    import tomllib
except ImportError:  # Python < 3.11
    try:
        import tomli as tomllib
    except ImportError:
        from pip._vendor import tomli as tomllib
try:
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
    from pip._vendor.packaging.utils import canonicalize_name

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXTRAS = ("test", "dev")


def manylinux(glibc_minor, arch):
    """The platform tags of a glibc 2.<glibc_minor> Linux system, newest first: pip takes
    --platform tags as given, apart from the legacy manylinux aliases."""
    tags = [f"manylinux_2_{m}_{arch}" for m in range(glibc_minor, 4, -1)]
    return tags + [f"manylinux2014_{arch}", f"manylinux2010_{arch}", f"manylinux1_{arch}"]


def darwin_environment(release, machine):
    return {"sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix",
            "platform_machine": machine, "platform_release": release,
            "platform_version": f"Darwin Kernel Version {release}"}


def linux_environment(machine):
    return {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix",
            "platform_machine": machine, "platform_release": "6.1.0",
            "platform_version": "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0"}


# name: (description, Python version, pip's --platform tags (pip widens a macOS tag to the
# older releases and universal wheels), the system part of the marker environment).
TARGETS = {
    "macos-x86_64-cp39": ("macOS 12 x86_64, CPython 3.9", "3.9.18",
                          ["macosx_12_0_x86_64"], darwin_environment("21.6.0", "x86_64")),
    "macos-arm64-cp39": ("macOS 14 arm64, CPython 3.9", "3.9.18",
                         ["macosx_14_0_arm64"], darwin_environment("23.6.0", "arm64")),
    "linux-x86_64-cp39": ("Linux x86-64 (glibc 2.36), CPython 3.9", "3.9.18",
                          manylinux(36, "x86_64"), linux_environment("x86_64")),
    # The newest CPython for which every runtime requirement has wheels (pyedflib has none
    # for 3.13).
    "linux-x86_64-cp312": ("Linux x86-64 (glibc 2.36), CPython 3.12", "3.12.1",
                           manylinux(36, "x86_64"), linux_environment("x86_64")),
}

# The packages whose versions a target's report names: the interpreter's sources first.
SHOWN = ("ai-edge-litert", "tensorflow", "tensorflow-cpu", "keras", "numpy", "scipy", "antropy")

# Runs pip inside a fresh interpreter whose marker evaluation answers for the target.
RUN_PIP = """
import json, sys
from pip._vendor.packaging import markers
target = json.loads(sys.argv[1])
default = markers.default_environment
markers.default_environment = lambda: {**default(), **target}
from pip._internal.cli.main import main
sys.exit(main(sys.argv[2:]))
"""


def marker_environment(python_full, system):
    major_minor = ".".join(python_full.split(".")[:2])
    return {"implementation_name": "cpython", "platform_python_implementation": "CPython",
            "implementation_version": python_full, "python_full_version": python_full,
            "python_version": major_minor, **system}


def declared_requirements(pyproject):
    """[(requirement, extra)]: the runtime requirements (extra "") and those of EXTRAS."""
    project = tomllib.loads(pyproject.read_text())["project"]
    pairs = [(Requirement(r), "") for r in project["dependencies"]]
    for extra in EXTRAS:
        pairs += [(Requirement(r), extra) for r in project["optional-dependencies"][extra]]
    return pairs


def requirements_for(pairs, environment):
    """The requirement strings, without markers, that apply in `environment`."""
    chosen = []
    for req, extra in pairs:
        if req.marker is not None and not req.marker.evaluate({**environment, "extra": extra}):
            continue
        extras = f"[{','.join(sorted(req.extras))}]" if req.extras else ""
        chosen.append(f"{req.name}{extras}{req.specifier}")
    return chosen


def resolve(name, pairs, folder):
    _, python_full, platforms, system = TARGETS[name]
    environment = marker_environment(python_full, system)
    requirements = requirements_for(pairs, environment)
    major, minor = python_full.split(".")[:2]
    report = folder / f"{name}.json"
    args = ["install", "--dry-run", "--ignore-installed", "--only-binary=:all:",
            "--python-version", f"{major}.{minor}", "--implementation", "cp",
            "--abi", f"cp{major}{minor}", "--target", str(folder / name),
            "--report", str(report), "--quiet", "--disable-pip-version-check"]
    for p in platforms:
        args += ["--platform", p]
    proc = subprocess.run([sys.executable, "-c", RUN_PIP, json.dumps(environment), *args,
                           *requirements], capture_output=True, text=True)
    if proc.returncode != 0:
        errors = [line for line in proc.stderr.splitlines()
                  if not line.startswith("WARNING: Location")]
        return False, "\n".join(errors[-25:])
    data = json.loads(report.read_text())
    seen = data.get("environment", {})
    wrong = {k: seen.get(k) for k in environment if seen.get(k) != environment[k]}
    if wrong:
        return False, f"pip evaluated markers for another environment: {wrong}"
    versions = {canonicalize_name(item["metadata"]["name"]): item["metadata"]["version"]
                for item in data["install"]}
    if "ai-edge-litert" in versions:
        source = f"ai-edge-litert {versions['ai-edge-litert']}"
    else:
        tf = next((n for n in ("tensorflow", "tensorflow-cpu") if n in versions), None)
        if tf is None:
            return False, "no TensorFlow Lite interpreter: neither ai-edge-litert nor TensorFlow"
        source = f"tf.lite of {tf} {versions[tf]}"
    shown = ", ".join(f"{n} {versions[n]}" for n in SHOWN if n in versions)
    return True, (f"{len(versions)} distributions; interpreter: {source}\n    {shown}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("targets", nargs="*", help="target names (default: all)")
    parser.add_argument("--list", action="store_true", help="print the targets and exit")
    args = parser.parse_args()
    if args.list:
        for name, (description, *_) in TARGETS.items():
            print(f"{name:22} {description}")
        return 0
    unknown = [t for t in args.targets if t not in TARGETS]
    if unknown:
        parser.error(f"unknown target(s) {', '.join(unknown)}; see --list")
    pairs = declared_requirements(ROOT / "pyproject.toml")
    names = args.targets or list(TARGETS)
    failed = []
    # Most of the time goes to fetching metadata from PyPI: the targets resolve side by side.
    with tempfile.TemporaryDirectory(prefix="check-targets-") as tmp, \
            concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        results = pool.map(lambda name: resolve(name, pairs, pathlib.Path(tmp)), names)
        for name, (ok, text) in zip(names, results):
            print(f"{'resolves' if ok else 'FAILS   '}  {TARGETS[name][0]} ({name}): {text}",
                  flush=True)
            if not ok:
                failed.append(name)
    if failed:
        print(f"{len(failed)} target(s) do not resolve: {', '.join(failed)}")
        return 1
    print("every target resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
