/*
 * Ties five ensemble classes to the configuration cases that select them and to the functions that
 * build them from a configuration node. The class list and the row table cover the same five
 * classes, so a new ensemble needs an entry in both, plus a builder.
 */
#pragma once

// The ensembles family as the catalogue sees it (common/family.hpp). Boosting, bagging and
// one-vs-rest over child models.

#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "common/family.hpp"

namespace ko::families {

struct ensembles {
    using model_classes =
        ko::persist::class_list<AdaBoostClassifier, HeteroAdaBoostClassifier, LeveragingBaggingClassifier,
                                HeteroLeveragingBaggingClassifier, OVR>;
    // Every builder has this one signature, so its address fits a row; the caller owns the
    // returned model.
    static std::unique_ptr<Model> build_ovr(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_leveraging_bagging(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_hetero_leveraging_bagging(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_adaboost(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_hetero_adaboost(const ko::factory::ModelNode& node);
    // Stands after the builders because its initialiser needs them already declared. Swapping two
    // builders between rows would still compile, as their types are equal:
    // kAdaboostClassifierConfig must stay with build_adaboost.
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"OVR", config::ModelConfig::kOvrModelSelectionConfig, &build_ovr},
        {"LeveragingBaggingClassifier", config::ModelConfig::kLeveragingBaggingClassifierConfig,
         &build_leveraging_bagging},
        {"HeteroLeveragingBaggingClassifier", config::ModelConfig::kHeteroLeveragingBaggingClassifierConfig,
         &build_hetero_leveraging_bagging},
        {"AdaBoostClassifier", config::ModelConfig::kAdaboostClassifierConfig, &build_adaboost},
        {"HeteroAdaBoostClassifier", config::ModelConfig::kHeteroAdaboostClassifierConfig, &build_hetero_adaboost},
    };
};

}  // namespace ko::families
