#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests against
# the installed package.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

echo "[test] C++ tests"
cmake -S . -B build/py -DKOLVANE_TESTS=ON >/dev/null
cmake --build build/py
ctest --test-dir build/py --output-on-failure -j"$(nproc)"

if [[ "${KOLVANE_SKIP_SANITIZE:-0}" != 1 ]]; then
  echo "[test] C++ tests under ASan + UBSan"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOLVANE_SANITIZE=ON -DKOLVANE_TESTS=ON -DKOLVANE_PYTHON=OFF >/dev/null
  cmake --build build/asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
fi

echo "[test] Python tests"
cd "$ROOT/tests/python"
python3 -m pytest -q .
