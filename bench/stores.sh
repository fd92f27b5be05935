#!/usr/bin/env bash
# Builds the stores benchmark (Release) and runs it next to boto3 and psycopg
# against the same servers. Usage: bench/stores.sh [options of compare_stores.py]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -m pip install -q -r "$ROOT/scripts/requirements.txt" -r "$ROOT/bench/requirements.txt"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target store_bench
cd /tmp && python3 "$ROOT/bench/compare_stores.py" "$BUILD/bench/store_bench" "$@"
