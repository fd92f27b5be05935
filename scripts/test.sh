#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests against
# the installed package. The first stage that fails ends the run (exit status
# non-zero); the last lines say, in every case, which stages passed, which one
# failed and which never ran, with the wall seconds each stage that ran took.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# Parallel jobs of every build and of CTest: KOLVANE_JOBS (default: the number of cores).
export KOLVANE_JOBS="${KOLVANE_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$KOLVANE_JOBS"

stages=("setup" "C++ tests" "C++ tests under ASan + UBSan" "Python tests")
declare -A outcome=()
current=""
started=0
begin() {
  current="$1"
  started=$SECONDS
  echo "[test] $1"
}
passed() {
  outcome[$current]="passed in $((SECONDS - started)) s"
  current=""
}
report() {
  local status=$?
  [[ -n "$current" ]] && outcome[$current]="failed (exit status $status) in $((SECONDS - started)) s"
  echo "[test] stages:"
  for stage in "${stages[@]}"; do
    echo "[test]   $stage: ${outcome[$stage]:-never ran}"
  done
  exit "$status"
}
trap report EXIT

begin "setup"
bash scripts/setup.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
passed

begin "C++ tests"
cmake -S . -B build/py -DKOLVANE_TESTS=ON >/dev/null
cmake --build build/py
ctest --test-dir build/py --output-on-failure -j"$KOLVANE_JOBS"
passed

if [[ "${KOLVANE_SKIP_SANITIZE:-0}" != 1 ]]; then
  begin "C++ tests under ASan + UBSan"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOLVANE_SANITIZE=ON -DKOLVANE_TESTS=ON -DKOLVANE_PYTHON=OFF >/dev/null
  cmake --build build/asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j"$KOLVANE_JOBS"
  passed
else
  outcome["C++ tests under ASan + UBSan"]="skipped (KOLVANE_SKIP_SANITIZE=1)"
fi

begin "Python tests"
cd "$ROOT/tests/python"
python3 -m pytest -q .
passed
