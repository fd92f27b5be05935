#!/usr/bin/env bash
# Builds and installs everything, then prints the remote clients' round trips
# and the Python model's per-record overhead.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd /tmp && python3 "$ROOT/bench/compare_python_models.py" "$@"
