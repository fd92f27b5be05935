# The windowed XGBoost booster, over Debian's libxgboost-dev (its CMake package
# needs the xgboost package too).
kolvane_engine_option(KOLVANE_WITH_XGBOOST "The windowed XGBoost booster")
if(KOLVANE_WITH_XGBOOST)
  find_package(xgboost CONFIG REQUIRED)
endif()
kolvane_family(xgboost NEEDS KOLVANE_WITH_XGBOOST LINK kolvane_boosting xgboost::xgboost)
