#!/usr/bin/env bash
# Builds everything, installs the benchmark-only packages, builds the in-engine
# preprocessor benchmark, and prints the table.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/bench/install_peers.sh"
cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$ROOT/build/bench" --target preprocess_bench > /dev/null
cd /tmp && python3 "$ROOT/bench/compare_preprocess.py" --engine-bench "$ROOT/build/bench/bench/preprocess_bench" "$@"
