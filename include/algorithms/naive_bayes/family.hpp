#pragma once

// The naive_bayes family as the catalogue sees it (common/family.hpp). The naive Bayes classifiers.

#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "common/family.hpp"

namespace ko::families {

struct naive_bayes {
    using model_classes = ko::persist::class_list<MultinomialNB, GaussianNB>;
    static std::unique_ptr<Model> build_multinomial(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_gaussian(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"MultinomialNB", config::ModelConfig::kMultinomialConfig, &build_multinomial},
        {"GaussianNB", config::ModelConfig::kGaussianConfig, &build_gaussian},
    };
};

}  // namespace ko::families
