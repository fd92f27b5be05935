# The windowed LightGBM booster, over the C library built from its pinned PyPI
# source distribution by scripts/build_lightgbm.sh into a cache folder outside
# the repository. A window trains without the interpreter lock where the Python
# host is built (python_host/unlocked_wait.hpp).
kolvane_engine_option(KOLVANE_WITH_LIGHTGBM "The windowed LightGBM booster")
if(KOLVANE_WITH_LIGHTGBM)
  kolvane_dependency_folder(lightgbm _lightgbm_dir)
  set(KOLVANE_LIGHTGBM_DIR "${_lightgbm_dir}")
  find_path(LIGHTGBM_INCLUDE_DIR LightGBM/c_api.h PATHS ${KOLVANE_LIGHTGBM_DIR}/include NO_DEFAULT_PATH)
  find_library(LIGHTGBM_LIBRARY NAMES lib_lightgbm.a PATHS ${KOLVANE_LIGHTGBM_DIR}/lib NO_DEFAULT_PATH)
  if(NOT LIGHTGBM_INCLUDE_DIR OR NOT LIGHTGBM_LIBRARY)
    message(FATAL_ERROR "LightGBM not found in ${KOLVANE_LIGHTGBM_DIR}: run scripts/build_lightgbm.sh "
                        "(or scripts/setup.sh), or turn KOLVANE_WITH_LIGHTGBM off")
  endif()
  add_library(kolvane_lightgbm_c INTERFACE)
  target_include_directories(kolvane_lightgbm_c SYSTEM INTERFACE ${LIGHTGBM_INCLUDE_DIR})
  target_link_libraries(kolvane_lightgbm_c INTERFACE ${LIGHTGBM_LIBRARY} Threads::Threads)
endif()
kolvane_family(lightgbm NEEDS KOLVANE_WITH_LIGHTGBM LINK kolvane_boosting kolvane_lightgbm_c)
if(TARGET kolvane_lightgbm)
  target_link_libraries(kolvane_lightgbm PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
  target_compile_definitions(kolvane_lightgbm PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
endif()
