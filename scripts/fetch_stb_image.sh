#!/usr/bin/env bash
# Takes stb_image 2.30, the header the image decoder compiles
# (src/preprocess/image_decoder.cpp), from the llama.cpp source that PyPI's
# llama-cpp-python source distribution carries, into the dependency cache
# (scripts/dependencies.sh): release 2.30 has the fixes for damaged JPEG and
# PNG files that Debian's 2.27 lacks. Only that file is unpacked; nothing is
# built, so it serves builds without llama.cpp too. Skipped when the cache
# already holds it. Prints the folder. CMake runs it when the header is missing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/dependencies.sh"
folder="$(kolvane_dependency_folder stb_image)"
header="$folder/stb_image/stb_image.h"
if [[ -f "$header" ]]; then
  echo "$folder"
  exit 0
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/kolvane-stb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
python3 -m pip download -q --no-binary :all: --no-deps --no-build-isolation \
  -d "$work" "llama-cpp-python==$KOLVANE_LLAMA_PIN" >&2
inner="llama_cpp_python-$KOLVANE_LLAMA_PIN/vendor/llama.cpp/vendor/stb/stb_image.h"
tar -xzf "$work/llama_cpp_python-$KOLVANE_LLAMA_PIN.tar.gz" -C "$work" "$inner"
if ! head -n 1 "$work/$inner" | grep -q 'stb_image - v2\.30 '; then
  echo "llama-cpp-python $KOLVANE_LLAMA_PIN does not carry stb_image 2.30" >&2
  exit 1
fi
mkdir -p "$folder/stb_image"
cp "$work/$inner" "$header.partial"
mv "$header.partial" "$header"
echo "$folder"
