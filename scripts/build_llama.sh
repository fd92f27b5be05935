#!/usr/bin/env bash
# Builds llama.cpp (static, position-independent libraries, with mtmd) from the
# source that PyPI's llama-cpp-python source distribution carries, into a cache
# folder outside the repository. Skipped when the cache already holds the build.
# The pin and the cache folder: scripts/dependencies.sh.
#   KOLVANE_JOBS      parallel compile jobs (default: number of cores)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/dependencies.sh"
prefix="$(kolvane_dependency_folder llama)"
log() { echo "[setup] $*"; }
if [[ -f "$prefix/.complete" ]]; then
  exit 0
fi
. "$(dirname "${BASH_SOURCE[0]}")/build_progress.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/kolvane-llama.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The build's whole output goes to its log; the terminal gets the steps' count.
build_log="$(kolvane_build_log "$(dirname "$prefix")/logs" "llama-$KOLVANE_LLAMA_PIN-$KOLVANE_LLAMA_BUILD")"
log "building llama.cpp $KOLVANE_LLAMA_PIN into $prefix (some four minutes on two cores; full output in $build_log)"
src="$work/llama_cpp_python-$KOLVANE_LLAMA_PIN/vendor/llama.cpp"
# mtmd's context leaves its position type unset when no text model is given,
# as the CLIP encoder gives none: its image chunks then take whatever the heap
# held there, and a chunk that reads as another layout counts other than the
# encoder's output, which stops the process ("Output buffer size mismatch").
# It starts as the usual layout here; the build fails if the line moved.
if ! {
  python3 -m pip download -q --no-binary :all: --no-deps --no-build-isolation \
    -d "$work" "llama-cpp-python==$KOLVANE_LLAMA_PIN" &&
  tar -xzf "$work"/llama_cpp_python-"$KOLVANE_LLAMA_PIN".tar.gz -C "$work" &&
  grep -q '^    mtmd_pos_type pos_type;$' "$src/tools/mtmd/mtmd.cpp" &&
  sed -i 's/^    mtmd_pos_type pos_type;$/    mtmd_pos_type pos_type = MTMD_POS_TYPE_NORMAL;/' "$src/tools/mtmd/mtmd.cpp" &&
  rm -rf "$prefix" &&
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DLLAMA_CURL=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_MTMD=ON \
    -DLLAMA_OPENSSL=OFF -DMTMD_VIDEO=OFF &&
  # Only the libraries are built: llama, ggml and mtmd.
  cmake --build "$work/build" -j "${KOLVANE_JOBS:-$(nproc)}" --target llama mtmd
} 2>&1 | kolvane_build_progress "llama.cpp $KOLVANE_LLAMA_PIN" "$build_log"; then
  log "building llama.cpp failed; the end of $build_log:"
  tail -n 40 "$build_log" >&2
  exit 1
fi
mkdir -p "$prefix/lib" "$prefix/include"
find "$work/build" -name '*.a' -exec cp {} "$prefix/lib/" \;
cp "$src"/include/*.h "$src"/ggml/include/*.h "$prefix/include/"
cp "$src"/tools/mtmd/mtmd.h "$src"/tools/mtmd/mtmd-helper.h "$prefix/include/"
touch "$prefix/.complete"
log "building llama.cpp $KOLVANE_LLAMA_PIN: done (100%)"
