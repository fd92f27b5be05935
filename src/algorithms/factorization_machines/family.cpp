#include "algorithms/factorization_machines/family.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Settings under which a machine learns nothing, or nothing but the same
// push on every step, are refused before it is made: a clip_gradient of 0
// clamps every gradient to 0 and a negative one turns every gradient into
// the same constant. A penalty, intercept or rate that is not finite would
// turn every score into infinity or not a number.
template <class Config>
void check_settings(const char* who, const Config& c) {
    std::ostringstream text;
    text << who << ' ';
    if (!(c.clip_gradient() > 0.0f)) {
        text << "clip_gradient must lie in (0, inf], got " << c.clip_gradient();
        throw std::invalid_argument(text.str());
    }
    const std::pair<const char*, float> finite[] = {{"l1_weight", c.l1_weight()}, {"l2_weight", c.l2_weight()},
                                                    {"l1_latent", c.l1_latent()}, {"l2_latent", c.l2_latent()},
                                                    {"intercept", c.intercept()}, {"intercept_lr", c.intercept_lr()}};
    for (const auto& [name, value] : finite)
        if (!std::isfinite(value)) {
            text << name << " must be a finite number, got " << value;
            throw std::invalid_argument(text.str());
        }
}

// The factorization machines sit behind a min-max scaler; their latents are
// always drawn with seed 1.
template <class Machine, class Config>
std::unique_ptr<Model> build_machine(const ko::factory::ModelNode& node, const char* who, const Config& c) {
    check_settings(who, c);
    auto machine = std::make_unique<Machine>(node.N, c.n_factors(), c.l1_weight(), c.l2_weight(), c.l1_latent(),
                                             c.l2_latent(), c.intercept(), c.intercept_lr(), c.clip_gradient(), 1);
    // Each call reads and updates every latent value, fields x fields x
    // factors of them, at some ten nanoseconds each (counted once the machine
    // has checked its own size).
    node.own_work(static_cast<double>(node.N) * node.N * c.n_factors() / 128.0);
    return node.behind_min_max(std::move(machine));
}

}  // namespace

std::unique_ptr<Model> ko::families::factorization_machines::build_classifier(const ko::factory::ModelNode& node) {
    return build_machine<FFMClassifier>(node, "FFMClassifier", node.settings().ffm_classifier_config());
}

std::unique_ptr<Model> ko::families::factorization_machines::build_regressor(const ko::factory::ModelNode& node) {
    return build_machine<FFMRegressor>(node, "FFMRegressor", node.settings().ffm_regressor_config());
}
