#!/usr/bin/env bash
# Builds and runs the Hoeffding tree benchmark (Release), printing microseconds
# per record for learning and prediction at 4 and 30 numeric features.
# Usage: bench/hoeffding.sh [records, default 200000] [repeats, default 3]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target hoeffding_bench
"$BUILD/bench/hoeffding_bench" "$@"
