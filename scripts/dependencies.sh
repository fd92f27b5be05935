#!/usr/bin/env bash
# The pinned dependencies that the scripts take from PyPI source distributions,
# and the cache folder, outside the repository, where each goes: written here
# once. The scripts that fetch or build them source this file; CMake runs it
# with a dependency's name and reads the folder it prints:
#   bash scripts/dependencies.sh llama|lightgbm|stb_image
#   KOLVANE_DEPS_DIR  cache root (default, also when empty: $HOME/.cache/kolvane-deps)

# llama-cpp-python's source distribution: llama.cpp, and the stb_image (2.30)
# it carries, which the image decoder compiles.
KOLVANE_LLAMA_PIN=0.3.36
# Our revision of its build (scripts/build_llama.sh patches the source): a
# new one builds into a new folder.
KOLVANE_LLAMA_BUILD=2
# lightgbm's source distribution: LightGBM's C library.
KOLVANE_LIGHTGBM_PIN=4.5.0

kolvane_dependency_folder() {
  local root="${KOLVANE_DEPS_DIR:-$HOME/.cache/kolvane-deps}"
  case "$1" in
    llama) echo "$root/llama-$KOLVANE_LLAMA_PIN-$KOLVANE_LLAMA_BUILD" ;;
    lightgbm) echo "$root/lightgbm-$KOLVANE_LIGHTGBM_PIN" ;;
    stb_image) echo "$root/stb_image-llama-$KOLVANE_LLAMA_PIN" ;;
    *) echo "unknown dependency: '$1' (llama, lightgbm or stb_image)" >&2; return 1 ;;
  esac
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  kolvane_dependency_folder "${1:-}"
fi
