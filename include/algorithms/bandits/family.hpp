/*
 * Groups the concrete classes by base type and maps each selection's name and configuration kind
 * to the function that builds it from a node.
 */
#pragma once

// The bandits family as the catalogue sees it (common/family.hpp). The bandits and the model
// selections over them.

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/bandits/contextualbanditmodelselection.hpp"
#include "common/family.hpp"

namespace ko::families {

struct bandits {
    using model_classes = ko::persist::class_list<BanditModelSelection, ContextualBanditModelSelection>;
    using bandit_classes = ko::persist::class_list<EpsGreedy, GaussianTS, UCB>;
    using contextual_bandit_classes = ko::persist::class_list<LinTS, LinUCB>;
    static std::unique_ptr<Model> build_selection(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_contextual_selection(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"BanditModelSelection", config::ModelConfig::kBanditModelSelectionConfig, &build_selection},
        {"ContextualBanditModelSelection", config::ModelConfig::kContextualBanditModelSelectionConfig,
         &build_contextual_selection},
    };
    // The caller owns the result until a BanditModelSelection constructor returns with it; that
    // constructor throws unless n_arms equals the child count.
    static Bandit* build_bandit(int32_t n_arms, std::string_view name);
    // n_features leaves out the one-hot block of the children, which n_arms already covers: 3
    // children and 10 record values give contexts of 3 + 10 = 13 entries.
    static ContextualBandit* build_contextual_bandit(int32_t n_arms, int32_t n_features, std::string_view name);
};

}  // namespace ko::families
