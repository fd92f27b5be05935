#!/usr/bin/env bash
# Builds and runs the half-space trees benchmark (Release), printing the time
# per record of score + learn behind a min-max scaler, and the build and
# serialise times. Usage: bench/hst.sh [records, default 100000] [repeats, default 5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target hst_bench
"$BUILD/bench/hst_bench" "$@"
