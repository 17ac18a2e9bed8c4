"""tools/devbuild.sh on a stand-in project (a CMakeLists.txt with no compiled target), so
that what is tested is the script: a failed configure shows its output and is done again
on the next run, and a missing pybind11 is named before anything is written."""
import os
import pathlib
import shutil
import subprocess
import sys
import venv

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "devbuild.sh"

# Configures only while the file "broken" is absent from the project folder.
CMAKELISTS = """cmake_minimum_required(VERSION 3.20)
project(standin NONE)
if(EXISTS ${CMAKE_SOURCE_DIR}/broken)
  message(FATAL_ERROR "stand-in project broken on purpose")
endif()
add_custom_target(standin ALL COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pkg)
"""


def tools_beside(python):
    """Whether devbuild.sh finds CMake and Ninja for this interpreter, as it looks for them."""
    bindir = os.path.dirname(python)
    path = bindir + os.pathsep + os.environ.get("PATH", "")
    return all(shutil.which(tool, path=path) for tool in ("cmake", "ninja"))


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    (root / "tools").mkdir(parents=True)
    shutil.copy(SCRIPT, root / "tools" / "devbuild.sh")
    (root / "CMakeLists.txt").write_text(CMAKELISTS)
    return root


def devbuild(root, python, name="t"):
    env = dict(os.environ, PYTHON=python, JOBS="1")
    return subprocess.run(["sh", str(root / "tools" / "devbuild.sh"), name], env=env,
                          capture_output=True, text=True, timeout=120)


def test_a_failed_configure_is_shown_and_done_again_next_time(project):
    try:
        import pybind11  # noqa: F401
    except ImportError:
        pytest.skip("this interpreter has no pybind11 (the package's dev extra)")
    if not tools_beside(sys.executable):
        pytest.skip("no CMake and Ninja for this interpreter (the package's dev extra)")
    (project / "broken").write_text("")
    failed = devbuild(project, sys.executable)
    assert failed.returncode != 0
    assert "stand-in project broken on purpose" in failed.stderr
    assert failed.stdout == ""  # nothing a caller could take for the package folder
    assert not (project / "build" / "dev-t" / "CMakeCache.txt").exists()

    (project / "broken").unlink()
    built = devbuild(project, sys.executable)
    assert built.returncode == 0, built.stderr
    assert built.stdout == f"{project / 'build' / 'dev-t' / 'pkg'}\n"
    assert (project / "build" / "dev-t" / "build.ninja").exists()

    again = devbuild(project, sys.executable)  # configured: only builds
    assert again.returncode == 0 and again.stdout == built.stdout


def test_an_interpreter_without_pybind11_is_named_before_anything_is_written(project, tmp_path):
    bare = tmp_path / "bare"
    venv.create(bare, with_pip=False)
    python = str(bare / "bin" / "python")
    run = devbuild(project, python)
    assert run.returncode != 0 and run.stdout == ""
    assert f"{python} cannot import pybind11" in run.stderr
    assert not (project / "build").exists()
