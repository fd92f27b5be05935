#!/usr/bin/env bash
# Builds everything, installs the benchmark-only packages, builds the in-engine
# preprocessor benchmark, and prints the table.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -m pip install -q -r "$ROOT/bench/requirements.txt"
cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$ROOT/build/bench" --target preprocess_bench > /dev/null
cd /tmp && python3 "$ROOT/bench/compare_preprocess.py" --engine-bench "$ROOT/build/bench/bench/preprocess_bench" "$@"
