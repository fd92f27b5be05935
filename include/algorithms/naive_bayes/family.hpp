#pragma once

// The naive_bayes family as the catalogue sees it (common/family.hpp). The naive Bayes classifiers.

#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "common/family.hpp"

namespace ko::families {

struct naive_bayes {
    using model_classes = ko::persist::class_list<MultinomialNB, GaussianNB>;
    static constexpr std::string_view model_rows[] = {"MultinomialNB", "GaussianNB"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kMultinomialConfig, config::ModelConfig::kGaussianConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
