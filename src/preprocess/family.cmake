# The preprocessors (stb decodes and resizes the images). Images are decoded
# without the interpreter lock where the Python host is built
# (python_host/unlocked_wait.hpp).
kolvane_family(preprocess LINK kolvane_stb)
# The image decoder's own stb_image (src/preprocess/image_decoder.cpp): release
# 2.30, whose fixes for damaged JPEG and PNG files Debian's 2.27 lacks, taken by
# scripts/build_llama.sh from the llama.cpp source it builds, into a cache
# outside the tree.
if(DEFINED ENV{KOLVANE_DEPS_DIR})
  set(_stb_deps_dir "$ENV{KOLVANE_DEPS_DIR}")
else()
  set(_stb_deps_dir "$ENV{HOME}/.cache/kolvane-deps")
endif()
set(KOLVANE_STB_IMAGE_DIR "${_stb_deps_dir}/stb_image-llama-0.3.36" CACHE PATH
    "stb_image 2.30, taken by scripts/build_llama.sh")
if(NOT EXISTS "${KOLVANE_STB_IMAGE_DIR}/stb_image/stb_image.h")
  message(FATAL_ERROR "stb_image 2.30 not found in ${KOLVANE_STB_IMAGE_DIR}: run scripts/build_llama.sh")
endif()
target_include_directories(kolvane_preprocess SYSTEM PRIVATE ${KOLVANE_STB_IMAGE_DIR})
target_link_libraries(kolvane_preprocess PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_preprocess PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
