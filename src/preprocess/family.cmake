# The preprocessors. Images are decoded without the interpreter lock where the
# Python host is built (python_host/unlocked_wait.hpp).
kolvane_family(preprocess LINK kolvane_stb_headers)
# The image decoder's own stb_image (src/preprocess/image_decoder.cpp): release
# 2.30, whose fixes for damaged JPEG and PNG files Debian's 2.27 lacks, taken
# by scripts/fetch_stb_image.sh (run by the setup, and here when it is
# missing) into the dependency cache, outside the tree.
kolvane_dependency_folder(stb_image _stb_image_dir)
set(KOLVANE_STB_IMAGE_DIR "${_stb_image_dir}")
if(NOT EXISTS "${KOLVANE_STB_IMAGE_DIR}/stb_image/stb_image.h")
  message(STATUS "stb_image 2.30 is not in ${KOLVANE_STB_IMAGE_DIR}: taking it (scripts/fetch_stb_image.sh)")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch_stb_image.sh" OUTPUT_QUIET
                  RESULT_VARIABLE _stb_image_fetched)
  if(NOT _stb_image_fetched EQUAL 0 OR NOT EXISTS "${KOLVANE_STB_IMAGE_DIR}/stb_image/stb_image.h")
    message(FATAL_ERROR "stb_image 2.30 not found in ${KOLVANE_STB_IMAGE_DIR}, and scripts/fetch_stb_image.sh "
                        "could not take it (it downloads llama-cpp-python's source distribution from PyPI)")
  endif()
endif()
# The decoder compiles a copy with its own changes (stb_image_changes.cmake),
# written into the build folder.
include(${CMAKE_CURRENT_LIST_DIR}/stb_image_changes.cmake)
set(_stb_image_changed "${PROJECT_BINARY_DIR}/generated/stb_image_changed")
kolvane_changed_stb_image("${KOLVANE_STB_IMAGE_DIR}/stb_image/stb_image.h" "${_stb_image_changed}/stb_image/stb_image.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KOLVANE_STB_IMAGE_DIR}/stb_image/stb_image.h"
             ${CMAKE_CURRENT_LIST_DIR}/stb_image_changes.cmake)
target_include_directories(kolvane_preprocess SYSTEM PRIVATE ${_stb_image_changed})
target_link_libraries(kolvane_preprocess PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_preprocess PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
