#!/usr/bin/env bash
# Builds everything, installs the benchmark-only packages, and prints the ensembles' table.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/bench/install_peers.sh"
cd /tmp && python3 "$ROOT/bench/compare_river_ensembles.py" "$@"
