#!/bin/sh
# Development build into build/dev-<name> without pip: prints the PYTHONPATH to use.
#   tools/devbuild.sh mybuild && PYTHONPATH=build/dev-mybuild/pkg .venv/bin/python -m pytest tests/x
# PYTHON=/path/to/python picks the interpreter (default: the .venv that make creates, which
# has pybind11, CMake and Ninja from the package's `dev` extra); JOBS=n the parallel jobs.
# Progress goes to standard error, so that standard output is only the folder.
set -e
name=${1:-default}
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
dir=$root/build/dev-$name

if ! command -v "$py" >/dev/null 2>&1; then
  echo "devbuild: no interpreter $py; run 'make setup' first, or set PYTHON=" >&2
  exit 1
fi
# CMake and Ninja installed beside the interpreter (the `dev` extra) come first.
bindir=$(dirname "$(command -v "$py")")
if [ -x "$bindir/cmake" ] || [ -x "$bindir/ninja" ]; then
  PATH=$bindir:$PATH
  export PATH
fi
if ! pybind11_dir=$("$py" -m pybind11 --cmakedir 2>/dev/null); then
  echo "devbuild: $py cannot import pybind11; install the development tools with" >&2
  echo "  $py -m pip install 'scikit-build-core>=0.10' 'pybind11>=3.1,<3.2' 'cmake>=3.20' 'ninja>=1.11'" >&2
  echo "(make setup installs them into .venv)" >&2
  exit 1
fi

# Configure whenever the last configure did not finish (no build.ninja). A failed one leaves
# no cache behind, so that the next run starts from scratch instead of reusing bad values.
if [ ! -f "$dir/build.ninja" ]; then
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py" \
      -Dpybind11_DIR="$pybind11_dir" -DZYVRA_GLUE_TESTING=ON >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    echo "devbuild: configuring $dir failed (output above, also in $dir/configure.log)" >&2
    exit 1
  fi
fi
cmake --build "$dir" -j "${JOBS:-4}" >&2
echo "$dir/pkg"
