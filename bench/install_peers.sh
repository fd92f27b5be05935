#!/usr/bin/env bash
# Installs the benchmark-only packages into the python3 first on PATH: those of
# bench/requirements.txt, and the two peers whose releases the engine builds its
# own libraries from (lightgbm, llama-cpp-python), at the pins of
# scripts/dependencies.sh, the one place they are written. Extra arguments go to
# pip (e.g. -r scripts/requirements.txt).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/dependencies.sh"
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# llama-cpp-python compiles llama.cpp the way the setup does for Kolvane (portable
# code, no network client), so that the two run the same kernels.
CMAKE_ARGS="-DGGML_NATIVE=OFF -DLLAMA_CURL=OFF" python3 -m pip install -q -r "$ROOT/bench/requirements.txt" \
  "lightgbm==$KOLVANE_LIGHTGBM_PIN" "llama-cpp-python==$KOLVANE_LLAMA_PIN" "$@"
