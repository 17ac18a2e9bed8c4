#!/bin/sh
# What a build costs in CPU time (user + sys of every compiler and linker: less sensitive to
# other work on the machine than the wall time, though not insensitive to it): a clean build of
# the development configuration (tools/devbuild.sh's: Release, private test modules on), then the
# rebuild after touching each header given, with ccache off so nothing comes from its cache.
#
#   tools/build_cost.sh [BUILD_DIR] [HEADER...]
#   tools/build_cost.sh build/cost cpp/glue/errors.hpp cpp/glue/arrays.hpp
#
# BUILD_DIR (default build/cost) is removed first. JOBS=n runs n jobs (default 2); PYTHON as
# for tools/devbuild.sh; CMAKE_ARGS adds configure options (-DCMAKE_CXX_COMPILER=clang++, say). Prints one
# line per step: CPU minutes, wall seconds, the compile and link steps that ran, and the load
# average at the end (on a machine shared with other builds a core does less per second, so
# compare figures measured under similar load).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build/cost}
[ $# -gt 0 ] && shift
case $dir in /*) ;; *) dir=$root/$dir ;; esac
py=${PYTHON:-$root/.venv/bin/python}
bindir=$(dirname "$(command -v "$py")")
PATH=$bindir:$PATH
export PATH
CCACHE_DISABLE=1
export CCACHE_DISABLE

rm -rf "$dir"
mkdir -p "$dir"
# shellcheck disable=SC2086
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DZYVRA_GLUE_TESTING=ON $CMAKE_ARGS \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }

# One timed build: "<label>: <cpu> CPU-min (user+sys), <wall> s wall, <c> compiles, <l> links".
step() {
    label=$1
    /usr/bin/time -f '%U %S %e' -o "$dir/time.txt" ninja -C "$dir" -j "${JOBS:-2}" \
        >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; exit 1; }
    read -r user sys wall <"$dir/time.txt"
    compiles=$(grep -c 'Building CXX' "$dir/build.log" || true)
    links=$(grep -c 'Linking CXX' "$dir/build.log" || true)
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    awk -v l="$label" -v u="$user" -v s="$sys" -v w="$wall" -v c="$compiles" -v k="$links" \
        -v a="$load" 'BEGIN { printf "%s: %.1f CPU-min (user+sys), %.0f s wall, %d compiles, %d links (load %s)\n",
                 l, (u + s) / 60, w, c, k, a }'
}

step "clean build"
for header in "$@"; do
    touch "$root/$header"
    step "touch $header"
done
