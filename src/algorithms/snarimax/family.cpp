#include "algorithms/snarimax/family.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The forecaster keeps histories of max(m*sp, p), max(m*sq, q) and d + m*sd
// values and feeds its regressor p + sp + q + sq lag features, one name each
// in the widened layout. All of them are checked against the forecaster's own
// bound (SNARIMAX::kMaxHistory) before any is allocated.
void check_forecaster_orders(const config::SNARIMAXConfig& c) {
    const std::pair<const char*, int32_t> orders[] = {{"p", c.p()},   {"d", c.d()},   {"q", c.q()},
                                                      {"sp", c.sp()}, {"sd", c.sd()}, {"sq", c.sq()}};
    for (const auto& [name, value] : orders)
        if (value < 0)
            throw std::invalid_argument(std::string("SNARIMAX ") + name + " must not be negative, got " +
                                        std::to_string(value));
    if (c.m() < 0 && (c.sp() > 0 || c.sd() > 0 || c.sq() > 0))
        throw std::invalid_argument("SNARIMAX m must not be negative with a seasonal order, got " +
                                    std::to_string(c.m()));
    // In 64 bits none of these can overflow, and none is negative now.
    const int64_t m = c.m();
    const std::pair<const char*, int64_t> sizes[] = {
        {"p + sp + q + sq lag features", int64_t{c.p()} + c.sp() + c.q() + c.sq()},
        {"max(m*sp, p) past differenced values", std::max(m * c.sp(), int64_t{c.p()})},
        {"max(m*sq, q) past errors", std::max(m * c.sq(), int64_t{c.q()})},
        {"d + m*sd past labels", c.d() + m * c.sd()},
    };
    for (const auto& [what, size] : sizes)
        if (size > SNARIMAX::kMaxHistory)
            throw std::invalid_argument("SNARIMAX needs " + std::string(what) + " (" + std::to_string(size) +
                                        "), the most it takes is " + std::to_string(SNARIMAX::kMaxHistory));
}

}  // namespace

// The forecaster's regressor is the next entry, built for the layout widened
// by the lag features.
std::unique_ptr<Model> ko::families::snarimax::build_forecaster(const ko::factory::ModelNode& node) {
    if (node.configs.size() == 1) throw std::runtime_error("SNARIMAX must be followed by a regressor model");
    const config::SNARIMAXConfig& c = node.settings().snarimax_config();
    check_forecaster_orders(c);
    config::InputConfig widened = node.input;
    append_lag_names(widened, int64_t{c.p()} + c.sp() + c.q() + c.sq());
    // A forecast of h steps asks the regressor once per step (a record of the
    // numeric fields and the lag features each); learning, once.
    std::unique_ptr<Model> regressor = node.child(1, widened, std::max(1, c.horizon()), 1.0);
    return std::make_unique<SNARIMAX>(c.horizon(), c.p(), c.d(), c.q(), c.m(), c.sp(), c.sd(), c.sq(),
                                      regressor.release());
}
