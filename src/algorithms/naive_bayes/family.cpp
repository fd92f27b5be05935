#include "algorithms/naive_bayes/family.hpp"

std::unique_ptr<Model> ko::families::naive_bayes::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "MultinomialNB") {
        const config::MultinomialConfig& c = node.settings().multinomial_config();
        return std::make_unique<MultinomialNB>(c.alpha(), c.n_classes(), node.C);
    }
    return std::make_unique<GaussianNB>(node.settings().gaussian_config().n_classes(), node.C);
}
