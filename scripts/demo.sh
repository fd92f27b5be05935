#!/usr/bin/env bash
# Sets everything up, then runs the demo of the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -c "import sklearn" 2>/dev/null || python3 -m pip install -q -r "$ROOT/scripts/demo-requirements.txt"
cd /tmp && python3 "$ROOT/scripts/demo.py"
