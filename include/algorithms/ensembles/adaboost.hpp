#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/ensembles/resampling_ensemble.hpp"

// Online boosting of n_models clones of one base classifier. For each learned
// record a weight lambda starts at 1 and passes from member to member: each
// member learns the record Poisson(min(lambda, kMaxBoostingMean)) times, then
// lambda grows when the member misclassifies it and shrinks when it gets it
// right, in proportion to the member's sums of the weights it got right and
// wrong.
//
// Each member has its own drift detector, fed 1 when the member is wrong and 0
// when it is right; when a detector reports a drift with a rising error, the
// member with the highest recent error is replaced by a fresh clone of the base
// model, with a fresh detector and zeroed sums.
//
// A label that names no class (NaN, infinite, beyond int32) counts as wrong.
// Prediction: the members' class probabilities weighted by ln((1 - e) / e), e
// the member's weighted error, with weight 1 for a fresh member and for e > 0.5,
// normalised; all zeros when there is no member or the weighted sum is 0.
// `score` is that vote's probability of class 1.
class AdaBoostClassifier : public ko::Persisted<AdaBoostClassifier, ko::ensembles::ResamplingEnsemble> {
public:
    AdaBoostClassifier() : Persisted("AdaBoostClassifier", Kind::renewing) {}
    // Refuses (std::invalid_argument) n_models outside [1, kMaxMembers], a missing base model and a
    // class count outside [1, kMaxClasses]. `base` is cloned, not kept.
    AdaBoostClassifier(int32_t n_models, std::unique_ptr<Model> base, int32_t n_classes, int32_t seed);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;

    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(AdaBoostClassifier, &AdaBoostClassifier::n_models, &AdaBoostClassifier::models,
                     &AdaBoostClassifier::drift_detectors, &AdaBoostClassifier::base_model,
                     &AdaBoostClassifier::base_drift, &AdaBoostClassifier::n_classes,
                     &AdaBoostClassifier::wrong_weight, &AdaBoostClassifier::correct_weight,
                     &AdaBoostClassifier::seed, &AdaBoostClassifier::dims);
    // Sizes that agree with n_models, no missing part, sums >= 0.
    void persist_loaded() const;

    std::vector<float> wrong_weight;
    std::vector<float> correct_weight;

protected:
    double calls_per_member() const override;
};

// The same boosting over distinct, already built members, without drift
// handling.
class HeteroAdaBoostClassifier
    : public ko::Persisted<HeteroAdaBoostClassifier, ko::ensembles::ResamplingEnsemble> {
public:
    HeteroAdaBoostClassifier() : Persisted("HeteroAdaBoostClassifier", Kind::fixed) {}
    // Adopts every child, also when it throws. Refuses (std::invalid_argument)
    // no children, a missing child, neighbours whose input dimensions disagree
    // and a class count outside [1, kMaxClasses].
    HeteroAdaBoostClassifier(std::vector<std::unique_ptr<Model>> children, int32_t n_classes, int32_t seed);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;

    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(HeteroAdaBoostClassifier, &HeteroAdaBoostClassifier::n_models, &HeteroAdaBoostClassifier::models,
                     &HeteroAdaBoostClassifier::n_classes, &HeteroAdaBoostClassifier::wrong_weight,
                     &HeteroAdaBoostClassifier::correct_weight, &HeteroAdaBoostClassifier::seed,
                     &HeteroAdaBoostClassifier::dims);
    void persist_loaded() const;

    std::vector<float> wrong_weight;
    std::vector<float> correct_weight;

protected:
    double calls_per_member() const override;
};

namespace ko::ensembles {
// The calls one learned record is expected to make of a boosting member: it
// learns the record Poisson(lambda) times, lambda 1 on average over the
// records, and predicts it once.
inline constexpr double kBoostingCallsPerMember = 2.0;
// The vote weight of a member with these sums of wrong and right weights.
float boosting_weight(float wrong, float correct);
}  // namespace ko::ensembles
