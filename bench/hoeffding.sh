#!/usr/bin/env bash
# Builds and runs the Hoeffding tree benchmark (Release), printing microseconds
# per record for learning and prediction at 4 and 30 numeric features.
# Options after those two: see bench/hoeffding_bench.cpp (feature count, criterion,
# "learn" to time learning only, class counts such as 2,4,7,10).
# Usage: bench/hoeffding.sh [records, default 200000] [repeats, default 3] [more options]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target hoeffding_bench
"$BUILD/bench/hoeffding_bench" "$@"
