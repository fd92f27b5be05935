#!/usr/bin/env bash
# Builds the two extension modules and the empty-call floor (Release, in their
# own build directory), lays them out as the package kolvane_bindings in a
# temporary directory, and prints bench/road.py's table. Nothing is installed
# into the Python environment except the benchmark-only packages
# (bench/install_peers.sh), and those only when River is missing.
# Usage: bench/road.sh [road.py options, e.g. --records 50000 --repeats 5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench-py}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=ON -DKOLVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target pellary tarvel road_floor

if ! python3 -c "import river, sklearn" 2>/dev/null; then
  bash "$ROOT/bench/install_peers.sh"
fi

# The build tree's modules find libmosquen through their absolute run path.
PKG="$(mktemp -d)"
trap 'rm -rf "$PKG"' EXIT
mkdir -p "$PKG/kolvane_bindings"
cp "$ROOT/python/kolvane_bindings/__init__.py" "$PKG/kolvane_bindings/"
cp "$BUILD"/src/pellary.*.so "$BUILD"/src/tarvel.*.so "$PKG/kolvane_bindings/"
cp "$BUILD"/bench/road_floor.*.so "$PKG/"
cd "$PKG" && PYTHONPATH="$PKG" python3 "$ROOT/bench/road.py" "$@"
