#!/usr/bin/env bash
# Sets everything up, installs the benchmark-only packages (bench/install_peers.sh)
# and runs one of the side-by-side benchmark scripts of this folder. Each runs
# both sides on the same number of threads, one unless its --threads says
# otherwise, and prints how many; pin the run to as many idle cores
# (taskset -c ...) for figures that a busy machine does not move.
# Usage: bench/run.sh compare_river.py [options of that script]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
script="${1:?usage: bench/run.sh SCRIPT.py [options]}"
shift
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/bench/install_peers.sh"
cd /tmp && python3 "$ROOT/bench/$script" "$@"
