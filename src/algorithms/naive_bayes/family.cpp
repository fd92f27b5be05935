#include "algorithms/naive_bayes/family.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

std::unique_ptr<Model> ko::families::naive_bayes::build_multinomial(const ko::factory::ModelNode& node) {
    const config::MultinomialConfig& c = node.settings().multinomial_config();
    // A negative or infinite smoothing, or not a number, makes the
    // probability of every class not a number once a learned value is met.
    if (!(c.alpha() >= 0.0f && std::isfinite(c.alpha()))) {
        std::ostringstream text;
        text << "MultinomialNB alpha must lie in [0, inf), got " << c.alpha();
        throw std::invalid_argument(text.str());
    }
    return std::make_unique<MultinomialNB>(c.alpha(), c.n_classes(), node.C);
}

std::unique_ptr<Model> ko::families::naive_bayes::build_gaussian(const ko::factory::ModelNode& node) {
    return std::make_unique<GaussianNB>(node.settings().gaussian_config().n_classes(), node.C);
}
