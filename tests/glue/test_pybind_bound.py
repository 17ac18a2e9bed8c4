"""pybind11's tested range is stated once in substance and agrees everywhere it is written:
pyproject.toml's build requirement and `dev` extra, the Makefile's build tools, the hint of
tools/devbuild.sh, and the compile-time check of cpp/glue/pybind_internals.hpp, which refuses
every release outside the range and no release inside it."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "cpp" / "glue" / "pybind_internals.hpp"


# A specifier as it follows the name: ">=3.1,<3.2".
SPECIFIER = r"pybind11((?:[<>=!~]=?[0-9.]*[0-9],?)+)"


def stated_ranges(text):
    return [SpecifierSet(m.rstrip(",")) for m in re.findall(SPECIFIER, text)]


def build_tools():
    line = re.search(r"^BUILD_TOOLS\s*:=(.*)$", (ROOT / "Makefile").read_text(), re.M).group(1)
    return [Requirement(r) for r in shlex.split(line)]


def dev_extra():
    text = (ROOT / "pyproject.toml").read_text()
    body = re.search(r"^dev = \[(.*?)\]", text, re.M | re.S).group(1)
    return [Requirement(r) for r in re.findall(r'"([^"]+)"', body)]


def stated_range():
    """The specifier pyproject.toml's build-system requires."""
    text = (ROOT / "pyproject.toml").read_text()
    requires = re.search(r"^requires = \[(.*?)\]", text, re.M).group(1)
    (allowed,) = stated_ranges(requires)
    return allowed


def test_every_statement_of_the_range_is_the_same():
    allowed = stated_range()
    found = {
        where: stated_ranges((ROOT / where).read_text())
        for where in ["pyproject.toml", "Makefile", "tools/devbuild.sh",
                      "cpp/glue/pybind_internals.hpp"]
    }
    # pyproject.toml: the build requirement and the `dev` extra.
    assert len(found["pyproject.toml"]) == 2
    for where, ranges in found.items():
        assert ranges, where
        assert all(s == allowed for s in ranges), (where, ranges)
    # Bounded above: the next release is untested until the bound moves.
    assert any(s.operator == "<" for s in allowed)


def test_the_makefile_installs_what_the_dev_extra_lists():
    as_text = lambda reqs: sorted(str(r) for r in reqs)
    assert as_text(build_tools()) == as_text(dev_extra())


def test_the_installed_pybind11_is_in_the_range():
    pybind11 = pytest.importorskip("pybind11")
    assert Version(pybind11.__version__) in stated_range()


def compiler():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return name
    return None


def releases_around(allowed):
    """(major, minor) pairs on both sides of each bound of the range `allowed`."""
    out = set()
    for s in allowed:
        v = Version(s.version)
        major, minor = v.release[0], v.release[1] if len(v.release) > 1 else 0
        out |= {(major, minor), (major, minor + 1), (major + 1, 0), (major + 1, minor)}
        if minor:
            out.add((major, minor - 1))
        if major:
            out.add((major - 1, minor))
    return sorted(out)


@pytest.mark.parametrize("major, minor", releases_around(stated_range()))
def test_the_compile_time_check_refuses_exactly_the_releases_outside(tmp_path, major, minor):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    # pybind11's headers as far as the check reads them: its version macros.
    fake = tmp_path / "pybind11"
    fake.mkdir()
    (fake / "pybind11.h").write_text(
        "#pragma once\n#define PYBIND11_VERSION_MAJOR {}\n#define PYBIND11_VERSION_MINOR {}\n"
        "#define PYBIND11_VERSION_PATCH 0\n".format(major, minor))
    (fake / "numpy.h").write_text('#pragma once\n#include "pybind11.h"\n')
    run = subprocess.run([cxx, "-E", "-x", "c++", "-I", str(tmp_path), str(HEADER)],
                         capture_output=True, text=True, timeout=120)
    inside = Version("{}.{}.0".format(major, minor)) in stated_range()
    assert (run.returncode == 0) == inside, run.stderr
    if not inside:
        # The message names the range to install.
        assert stated_ranges(run.stderr)[:1] == [stated_range()], run.stderr
