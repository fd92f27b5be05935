# The windowed XGBoost booster, over Debian's libxgboost-dev (its CMake package
# needs the xgboost package too), and the OpenMP runtime the library runs its
# loops on: the calls set its thread count (common/openmp_threads.hpp).
kolvane_engine_option(KOLVANE_WITH_XGBOOST "The windowed XGBoost booster")
if(KOLVANE_WITH_XGBOOST)
  find_package(xgboost CONFIG REQUIRED)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()
kolvane_family(xgboost NEEDS KOLVANE_WITH_XGBOOST LINK kolvane_boosting xgboost::xgboost ${OpenMP_CXX_LIBRARIES})
