# The windowed XGBoost booster, over Debian's libxgboost-dev (its CMake package
# needs the xgboost package too), and the OpenMP runtime the library runs its
# loops on: the calls set its thread count (common/openmp_threads.hpp), linked
# by name as the neural family links it (see there). A window
# trains without the interpreter lock where the Python host is built
# (python_host/unlocked_wait.hpp).
kolvane_engine_option(KOLVANE_WITH_XGBOOST "The windowed XGBoost booster")
if(KOLVANE_WITH_XGBOOST)
  find_package(xgboost CONFIG REQUIRED)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()
kolvane_family(xgboost NEEDS KOLVANE_WITH_XGBOOST LINK kolvane_boosting xgboost::xgboost ${OpenMP_CXX_LIB_NAMES})
if(TARGET kolvane_xgboost)
  target_link_libraries(kolvane_xgboost PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
  target_compile_definitions(kolvane_xgboost PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
endif()
