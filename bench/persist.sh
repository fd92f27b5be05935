#!/usr/bin/env bash
# Builds and runs the state serialiser benchmark (Release), printing write and
# load throughput. Usage: bench/persist.sh [MB of floats, default 256]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target persist_bench
"$BUILD/bench/persist_bench" "$@"
