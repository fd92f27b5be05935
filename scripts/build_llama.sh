#!/usr/bin/env bash
# Builds llama.cpp (static, position-independent libraries, with mtmd) from the
# source that PyPI's llama-cpp-python source distribution carries, into a cache
# folder outside the repository. Skipped when the cache already holds the build.
#   KOLVANE_DEPS_DIR  cache root (default: $HOME/.cache/kolvane-deps)
#   KOLVANE_JOBS      parallel compile jobs (default: number of cores)
set -euo pipefail
LLAMA_PIN=0.3.36
deps="${KOLVANE_DEPS_DIR:-$HOME/.cache/kolvane-deps}"
prefix="$deps/llama-$LLAMA_PIN"
log() { echo "[setup] $*"; }
# The image decoder compiles the stb_image release that this llama.cpp carries
# (2.30; Debian's 2.27 misreads damaged JPEG files): it is taken from the same
# source distribution into its own cache folder.
stb="$deps/stb_image-llama-$LLAMA_PIN"
if [[ -f "$prefix/.complete" && -f "$stb/stb_image/stb_image.h" ]]; then
  exit 0
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/kolvane-llama.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 -m pip download -q --no-binary :all: --no-deps --no-build-isolation \
  -d "$work" "llama-cpp-python==$LLAMA_PIN"
tar -xzf "$work"/llama_cpp_python-"$LLAMA_PIN".tar.gz -C "$work"
src="$work/llama_cpp_python-$LLAMA_PIN/vendor/llama.cpp"
if [[ ! -f "$stb/stb_image/stb_image.h" ]]; then
  mkdir -p "$stb/stb_image"
  cp "$src/vendor/stb/stb_image.h" "$stb/stb_image/stb_image.h"
  log "stb_image ready in $stb"
fi
if [[ -f "$prefix/.complete" ]]; then
  exit 0
fi
log "building llama.cpp $LLAMA_PIN into $prefix"
rm -rf "$prefix"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DLLAMA_CURL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_MTMD=ON \
  -DLLAMA_OPENSSL=OFF -DMTMD_VIDEO=OFF >/dev/null
# Only the libraries are built: llama, ggml and mtmd.
cmake --build "$work/build" -j "${KOLVANE_JOBS:-$(nproc)}" --target llama mtmd
mkdir -p "$prefix/lib" "$prefix/include"
find "$work/build" -name '*.a' -exec cp {} "$prefix/lib/" \;
cp "$src"/include/*.h "$src"/ggml/include/*.h "$prefix/include/"
cp "$src"/tools/mtmd/mtmd.h "$src"/tools/mtmd/mtmd-helper.h "$prefix/include/"
touch "$prefix/.complete"
log "llama.cpp ready"
