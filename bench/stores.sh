#!/usr/bin/env bash
# Builds the stores benchmark (Release) and runs it next to boto3 and psycopg
# against the same servers. Usage: bench/stores.sh [options of compare_stores.py]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
bash "$ROOT/bench/install_peers.sh" -r "$ROOT/scripts/requirements.txt"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target store_bench
cd /tmp && python3 "$ROOT/bench/compare_stores.py" "$BUILD/bench/store_bench" "$@"
