#include "algorithms/ensembles/family.hpp"

#include <utility>
#include <vector>

#include "algorithms/ensembles/ensemble_support.hpp"

using ko::factory::ModelNode;
using ko::families::ensembles;

namespace {

using ko::ensembles::bagging_calls_per_member;
using ko::ensembles::bagging_learns_per_member;

// The child of an ensemble of n_models copies of it, each expected to be
// called `calls_per_member` times per record, `learns_per_member` of them
// learning.
std::unique_ptr<Model> copied_child(const ModelNode& node, int32_t n_models, double calls_per_member,
                                    double learns_per_member) {
    return node.copied_child(n_models, 1, ko::ensembles::kMaxMembers, n_models * calls_per_member,
                             n_models * learns_per_member);
}

// A boosting member learns a record Poisson(lambda) times and predicts it
// once. The weights keep the records that a member got right and those it
// missed at half the stream each, so lambda is 1 on average over the records
// (a hard record weighs more, an easy one less).
constexpr double kBoostingLearnsPerMember = 1.0;
constexpr double kBoostingCallsPerMember = kBoostingLearnsPerMember + 1.0;

// Member i of a hetero ensemble, from position i + 1, classifies its classes.
void require_members_classes(const ModelNode& node, int32_t n_classes,
                             const std::vector<std::unique_ptr<Model>>& members) {
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i]) ko::factory::require_member_classes(node, n_classes, *members[i], i + 1);
}

}  // namespace

// Nodes with exactly one child, from the next entry. The child is built first;
// the ensembles then refuse their own settings (no members, say).
std::unique_ptr<Model> ensembles::build_adaboost(const ModelNode& node) {
    const config::AdaBoostClassifierConfig& c = node.settings().adaboost_classifier_config();
    std::unique_ptr<Model> child =
        copied_child(node, c.n_models(), kBoostingCallsPerMember, kBoostingLearnsPerMember);
    ko::factory::require_member_classes(node, c.n_classes(), *child, 1);
    return std::make_unique<AdaBoostClassifier>(c.n_models(), std::move(child), c.n_classes(), c.seed());
}

std::unique_ptr<Model> ensembles::build_leveraging_bagging(const ModelNode& node) {
    const config::LeveragingBaggingClassifierConfig& c = node.settings().leveraging_bagging_classifier_config();
    std::unique_ptr<Model> child =
        copied_child(node, c.n_models(), bagging_calls_per_member(c.bagging_method(), c.w()),
                     bagging_learns_per_member(c.bagging_method(), c.w()));
    ko::factory::require_member_classes(node, c.n_classes(), *child, 1);
    return std::make_unique<LeveragingBaggingClassifier>(c.n_models(), std::move(child), c.n_classes(), c.w(),
                                                         c.bagging_method(), c.seed());
}

// One-vs-rest makes its copies later, one per class as labels arrive, and is
// counted for all n_classes of them now; each learns and predicts a record once.
std::unique_ptr<Model> ensembles::build_ovr(const ModelNode& node) {
    const config::OVRConfig& c = node.settings().ovr_model_selection_config();
    std::unique_ptr<Model> child = node.copied_child(c.n_classes(), 1, ko::ensembles::kMaxClasses, c.n_classes());
    ko::factory::require_binary_child(node, *child, 1);
    return std::make_unique<OVR>(c.n_classes(), std::move(child));
}

std::unique_ptr<Model> ensembles::build_hetero_leveraging_bagging(const ModelNode& node) {
    const auto& c = node.settings().hetero_leveraging_bagging_classifier_config();
    std::vector<std::unique_ptr<Model>> children =
        node.children(c.num_children(), bagging_calls_per_member(c.bagging_method(), c.w()),
                      bagging_learns_per_member(c.bagging_method(), c.w()));
    require_members_classes(node, c.n_classes(), children);
    return std::make_unique<HeteroLeveragingBaggingClassifier>(std::move(children), c.n_classes(), c.w(),
                                                               c.bagging_method(), c.seed());
}

std::unique_ptr<Model> ensembles::build_hetero_adaboost(const ModelNode& node) {
    const auto& c = node.settings().hetero_adaboost_classifier_config();
    std::vector<std::unique_ptr<Model>> children = node.children(c.num_children(), kBoostingCallsPerMember, kBoostingLearnsPerMember);
    require_members_classes(node, c.n_classes(), children);
    return std::make_unique<HeteroAdaBoostClassifier>(std::move(children), c.n_classes(), c.seed());
}
