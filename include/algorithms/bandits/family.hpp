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
    static constexpr std::string_view model_rows[] = {"BanditModelSelection", "ContextualBanditModelSelection"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kBanditModelSelectionConfig, config::ModelConfig::kContextualBanditModelSelectionConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
    static Bandit* build_bandit(int32_t n_arms, std::string_view name);
    static ContextualBandit* build_contextual_bandit(int32_t n_arms, int32_t n_features, std::string_view name);
};

}  // namespace ko::families
