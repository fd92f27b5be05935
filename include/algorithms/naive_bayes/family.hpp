#pragma once

// The naive_bayes family as the catalogue sees it (common/family.hpp). The naive Bayes classifiers.

#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "common/family.hpp"

namespace ko::families {

struct naive_bayes {
    using model_classes = ko::persist::class_list<MultinomialNB, GaussianNB>;
    static constexpr std::string_view model_rows[] = {"MultinomialNB", "GaussianNB"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
