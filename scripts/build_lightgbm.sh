#!/usr/bin/env bash
# Builds LightGBM's C library from its pinned PyPI source distribution into a
# cache outside the repository, once: a static, position-independent library
# with its headers (the pin and the cache folder: scripts/dependencies.sh).
# Skipped when that folder is complete. Prints the folder.
#   KOLVANE_JOBS      parallel compile jobs (default: number of cores)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/dependencies.sh"
pin="$KOLVANE_LIGHTGBM_PIN"
prefix="$(kolvane_dependency_folder lightgbm)"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi
. "$(dirname "${BASH_SOURCE[0]}")/build_progress.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The build's whole output goes to its log; the terminal (standard error: the
# standard output is the folder) gets the steps' count.
build_log="$(kolvane_build_log "$(dirname "$prefix")/logs" "lightgbm-$pin")"
echo "[setup] building LightGBM $pin into $prefix (full output in $build_log)" >&2
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
if ! {
  python3 -m pip download -q --no-binary :all: --no-deps --no-build-isolation -d "$work" "lightgbm==$pin" &&
  tar -xzf "$work"/lightgbm-"$pin".tar.gz -C "$work" &&
  # One thread is all the engine asks for, so the library is built without OpenMP.
  cmake -S "$work/lightgbm-$pin" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_STATIC_LIB=ON -DBUILD_CLI=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DUSE_OPENMP=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" &&
  cmake --build "$work/build" -j "${KOLVANE_JOBS:-$(nproc)}" &&
  rm -rf "$prefix" &&
  cmake --install "$work/build"
} 2>&1 | kolvane_build_progress "LightGBM $pin" "$build_log"; then
  echo "[setup] building LightGBM $pin failed; the end of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi
echo "[setup] building LightGBM $pin: done (100%)" >&2
touch "$prefix/.complete"
echo "$prefix"
