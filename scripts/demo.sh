#!/usr/bin/env bash
# Sets everything up, then runs the demo of the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd /tmp && python3 "$ROOT/scripts/demo.py"
