# Text and image models over llama.cpp (text embeddings and generation, CLIP
# image encoders): static libraries that scripts/build_llama.sh builds into a
# cache outside the tree.
kolvane_engine_option(KOLVANE_WITH_LLAMA "Text and image models over llama.cpp")
if(KOLVANE_WITH_LLAMA)
  kolvane_dependency_folder(llama _llama_dir)
  set(KOLVANE_LLAMA_DIR "${_llama_dir}")
  if(NOT EXISTS "${KOLVANE_LLAMA_DIR}/.complete")
    message(FATAL_ERROR "llama.cpp not found in ${KOLVANE_LLAMA_DIR}: run scripts/build_llama.sh "
                        "(or configure with -DKOLVANE_WITH_LLAMA=OFF)")
  endif()
  add_library(kolvane_llamacpp INTERFACE)
  target_include_directories(kolvane_llamacpp SYSTEM INTERFACE ${KOLVANE_LLAMA_DIR}/include)
  set(_llama_libs "")
  foreach(lib mtmd llama ggml ggml-cpu ggml-base vendor-hash)
    list(APPEND _llama_libs ${KOLVANE_LLAMA_DIR}/lib/lib${lib}.a)
  endforeach()
  target_link_libraries(kolvane_llamacpp INTERFACE "$<LINK_GROUP:RESCAN,${_llama_libs}>" Threads::Threads m dl)
endif()
# It builds on the preprocessors' base and their image limits; images are
# decoded by the preprocessors' decoder (preprocess/image_decoder.hpp), without
# the interpreter lock where the Python host is built.
kolvane_family(llama NEEDS KOLVANE_WITH_LLAMA LINK kolvane_preprocess kolvane_llamacpp)
if(TARGET kolvane_llama)
  target_link_libraries(kolvane_llama PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
  target_compile_definitions(kolvane_llama PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
endif()
