#!/usr/bin/env bash
# Sets everything up, installs the benchmark-only packages (bench/requirements.txt)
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
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# llama-cpp-python compiles llama.cpp the way the setup does for Kolvane (portable
# code, no network client), so that the two run the same kernels.
CMAKE_ARGS="-DGGML_NATIVE=OFF -DLLAMA_CURL=OFF" python3 -m pip install -q -r "$ROOT/bench/requirements.txt"
cd /tmp && python3 "$ROOT/bench/$script" "$@"
