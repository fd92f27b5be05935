#include "algorithms/snarimax/family.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// The forecaster's regressor is the next entry, built for the layout widened
// by the lag features.
std::unique_ptr<Model> ko::families::snarimax::build_forecaster(const ko::factory::ModelNode& node) {
    if (node.configs.size() == 1) throw std::runtime_error("SNARIMAX must be followed by a regressor model");
    const config::SNARIMAXConfig& c = node.settings().snarimax_config();
    // Checked before the lag names are made and the histories allocated.
    const std::string fault = SNARIMAX::order_fault({c.horizon(), c.p(), c.d(), c.q(), c.m(), c.sp(), c.sd(), c.sq()});
    if (!fault.empty()) throw std::invalid_argument("SNARIMAX " + fault);
    config::InputConfig widened = node.input;
    append_lag_names(widened, int64_t{c.p()} + c.sp() + c.q() + c.sq());
    // A forecast of h steps asks the regressor once per step (a record of the
    // numeric fields and the lag features each); learning, once.
    std::unique_ptr<Model> regressor = node.child(1, widened, std::max(1, c.horizon()), 1.0);
    return std::make_unique<SNARIMAX>(c.horizon(), c.p(), c.d(), c.q(), c.m(), c.sp(), c.sd(), c.sq(),
                                      regressor.release());
}
