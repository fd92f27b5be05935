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
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -m pip download -q --no-binary :all: --no-deps --no-build-isolation -d "$work" "lightgbm==$pin" >&2
tar -xzf "$work"/lightgbm-"$pin".tar.gz -C "$work"
src="$work/lightgbm-$pin"
# One thread is all the engine asks for, so the library is built without OpenMP.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_STATIC_LIB=ON -DBUILD_CLI=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DUSE_OPENMP=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build "$work/build" -j "${KOLVANE_JOBS:-$(nproc)}" >&2
rm -rf "$prefix"
cmake --install "$work/build" >&2
touch "$prefix/.complete"
echo "$prefix"
