#!/bin/sh
# Development build into build/dev-<name> without pip: prints the PYTHONPATH to use.
#   tools/devbuild.sh mybuild && PYTHONPATH=build/dev-mybuild/pkg .venv/bin/python -m pytest tests/x
set -e
name=${1:-default}
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
dir=$root/build/dev-$name
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-4}" >&2
echo "$dir/pkg"
