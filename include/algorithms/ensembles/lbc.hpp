#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/ensembles/resampling_ensemble.hpp"

// Online bagging: for every learned record each member learns it k times, k
// drawn per member and per record by the bagging method:
//   "bag"   Poisson(w)                      "wt"    Poisson(1) + 1
//   "me"    1 if the member misclassifies the record (before learning), else 0
//   "half"  ko::c_rand() % 2                "subag" 1 if Poisson(1) > 0, else 0
// Any other method is refused when the ensemble is built (with it the members
// would never learn); a stored one still loads, and then counts 0.
// "bag" takes a w of at most kMaxBagWeight, and every draw's mean is capped
// at kMaxPoissonMean, so one record costs a bounded number of learns.
// A label that names no class counts as misclassified for "me". The ensemble
// predicts the mean of its members' class probabilities (all zeros without
// members), and as `score` that mean's probability of class 1.
//
// LeveragingBaggingClassifier builds n_models clones of one base model, each
// watched by a clone of the base detector fed 1 when its member is wrong.
// When a detector reports a drift with a rising error, the member whose
// detector has the largest estimation is replaced by a fresh clone of the base
// model with a fresh detector.
class LeveragingBaggingClassifier
    : public ko::Persisted<LeveragingBaggingClassifier, ko::ensembles::ResamplingEnsemble> {
public:
    LeveragingBaggingClassifier() : Persisted("LeveragingBaggingClassifier", Kind::renewing) {}
    // Takes ownership of `base` and `drift` (an ADWIN when null). Refuses
    // (std::invalid_argument) n_models outside [1, kMaxMembers], no base model, a class count
    // outside [1, kMaxClasses], a bagging method not among the five and "bag"
    // with a w that is not a positive finite number or is above kMaxBagWeight.
    LeveragingBaggingClassifier(int32_t n_models, std::unique_ptr<Model> base, int32_t n_classes, float w,
                                std::string bagging_method, int32_t seed, std::unique_ptr<BaseDrift> drift = nullptr);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;

    // How many times member i learns this record (draws from the engine).
    int bagging_fct(const input_data& record, std::size_t i);
    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(LeveragingBaggingClassifier, &LeveragingBaggingClassifier::n_models,
                     &LeveragingBaggingClassifier::models, &LeveragingBaggingClassifier::drift_detectors,
                     &LeveragingBaggingClassifier::base_model, &LeveragingBaggingClassifier::base_drift,
                     &LeveragingBaggingClassifier::n_classes, &LeveragingBaggingClassifier::w,
                     &LeveragingBaggingClassifier::bagging_method, &LeveragingBaggingClassifier::seed,
                     &LeveragingBaggingClassifier::dims);
    void persist_loaded() const;

    float w = 0.0f;
    std::string bagging_method;

protected:
    double calls_per_member() const override;
};

// The same bagging over distinct, already built members, without drift
// handling.
class HeteroLeveragingBaggingClassifier
    : public ko::Persisted<HeteroLeveragingBaggingClassifier, ko::ensembles::ResamplingEnsemble> {
public:
    HeteroLeveragingBaggingClassifier() : Persisted("HeteroLeveragingBaggingClassifier", Kind::fixed) {}
    // Adopts every child, also when it throws. Refuses (std::invalid_argument)
    // no children, a missing child, neighbours whose input dimensions
    // disagree, a class count outside [1, kMaxClasses], a bagging method not
    // among the five and "bag" with a w that is not a positive finite number
    // or is above kMaxBagWeight.
    HeteroLeveragingBaggingClassifier(std::vector<std::unique_ptr<Model>> children, int32_t n_classes, float w,
                                      std::string bagging_method, int32_t seed);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;

    int bagging_fct(const input_data& record, std::size_t i);
    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(HeteroLeveragingBaggingClassifier, &HeteroLeveragingBaggingClassifier::n_models,
                     &HeteroLeveragingBaggingClassifier::models, &HeteroLeveragingBaggingClassifier::n_classes,
                     &HeteroLeveragingBaggingClassifier::w, &HeteroLeveragingBaggingClassifier::bagging_method,
                     &HeteroLeveragingBaggingClassifier::seed, &HeteroLeveragingBaggingClassifier::dims);
    void persist_loaded() const;

    float w = 0.0f;
    std::string bagging_method;

protected:
    double calls_per_member() const override;
};

namespace ko::ensembles {

// The bagging methods an ensemble is built with.
bool known_bagging_method(const std::string& method);

// The calls of one member that one learned record makes on average with this
// method and w: its draw's mean, and its prediction for the detector (and,
// for "me", the one that decides). For a setting the constructors refuse, 1.
double bagging_calls_per_member(const std::string& method, float w);
// How many of them learn: the draw's mean.
double bagging_learns_per_member(const std::string& method, float w);

}  // namespace ko::ensembles
