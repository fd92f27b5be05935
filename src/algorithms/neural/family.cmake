# The networks over libtorch, from the installed PyPI package torch (pinned in
# pyproject.toml; scripts/setup.sh installs it). Protobuf is looked up first: Torch's config
# otherwise defines a protobuf target of its own that drops Debian's
# libprotobuf from the link.
#
# The libtorch code sits in core/, a library of its own with a plain C++
# interface that links torch PRIVATE: torch's include folder carries protobuf
# headers of its own, which must never meet Debian's in one translation unit,
# so no other source sees torch's includes.
kolvane_engine_option(KOLVANE_WITH_TORCH "Neural-network models over libtorch")
if(KOLVANE_WITH_TORCH)
  find_package(Protobuf REQUIRED)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import torch.utils; print(torch.utils.cmake_prefix_path)"
    OUTPUT_VARIABLE _torch_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _torch_found)
  if(NOT _torch_found EQUAL 0)
    message(FATAL_ERROR "KOLVANE_WITH_TORCH needs the Python package torch (pinned in pyproject.toml; scripts/setup.sh installs it)")
  endif()
  list(APPEND CMAKE_PREFIX_PATH ${_torch_prefix})
  find_package(Torch REQUIRED)
  # The extension module finds torch's libraries in the torch package installed next to it.
  set_property(GLOBAL APPEND PROPERTY KOLVANE_MODULE_RPATH "$ORIGIN/../torch/lib")

  file(GLOB _neural_core_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/core/*.cpp)
  add_library(kolvane_neural_core STATIC ${_neural_core_sources})
  target_include_directories(kolvane_neural_core PUBLIC ${PROJECT_SOURCE_DIR}/include)
  kolvane_warnings(kolvane_neural_core)
  kolvane_heavy(kolvane_neural_core)
  # zlib's CRC-32 checks stored network images before torch reads them.
  find_package(ZLIB REQUIRED)
  # The OpenMP runtime torch runs its loops on: the calls set its thread
  # count (common/openmp_threads.hpp). Linked by name (-lgomp), not by the
  # compiler's full path: the torch package holds its own libgomp.so.1, which
  # the process loads with torch and every library then shares, and CMake
  # warns, for every target, of a full path whose soname a folder of the
  # search path also holds.
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  target_link_libraries(kolvane_neural_core PRIVATE torch ZLIB::ZLIB ${OpenMP_CXX_LIB_NAMES})
endif()
kolvane_family(neural NEEDS KOLVANE_WITH_TORCH LINK kolvane_neural_core)
