#!/usr/bin/env bash
# Builds everything, installs the benchmark-only packages, and prints the ensembles' table.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -m pip install -q -r "$ROOT/bench/requirements.txt"
cd /tmp && python3 "$ROOT/bench/compare_river_ensembles.py" "$@"
