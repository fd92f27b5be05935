#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/ensembles/ensemble_support.hpp"
#include "common/drift/base_drift.hpp"
#include "common/model.hpp"

// Online boosting of n_models clones of one base classifier. For each learned
// record a weight lambda starts at 1 and passes from member to member: each
// member learns the record Poisson(lambda) times, then lambda grows when the
// member misclassifies it and shrinks when it gets it right, in proportion to
// the member's sums of the weights it got right and wrong.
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
class AdaBoostClassifier : public Model {
public:
    AdaBoostClassifier() = default;
    // Refuses (std::invalid_argument) n_models outside [1, kMaxMembers], a missing base model and a
    // class count outside [0, kMaxClasses]. `base` is cloned, not kept.
    AdaBoostClassifier(int32_t n_models, std::unique_ptr<Model> base, int32_t n_classes, int32_t seed);
    AdaBoostClassifier(const AdaBoostClassifier& other);

    void predict_one(const input_data& record, output::Output& result) override;
    void learn_one(const input_data& record) override;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    Model* clone() override { return new AdaBoostClassifier(*this); }
    std::string serialize() override;
    void serialize_hooks() override;
    void deserialize_hooks() override;
    dimensions get_dimensions() const override;
    bool operator==(const Model& other) const override;
    // The record as each member sees it.
    void check_record_shape(const record_shape& shape, bool learning) const override;

    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(AdaBoostClassifier, &AdaBoostClassifier::n_models, &AdaBoostClassifier::models,
                     &AdaBoostClassifier::drift_detectors, &AdaBoostClassifier::base_model,
                     &AdaBoostClassifier::base_drift, &AdaBoostClassifier::n_classes,
                     &AdaBoostClassifier::wrong_weight, &AdaBoostClassifier::correct_weight,
                     &AdaBoostClassifier::seed, &AdaBoostClassifier::dims);
    // Sizes that agree with n_models, no missing part, sums >= 0.
    void persist_loaded() const;

    int32_t n_models = 0;
    std::vector<std::unique_ptr<Model>> models;
    std::vector<std::unique_ptr<BaseDrift>> drift_detectors;
    std::unique_ptr<BaseDrift> base_drift;
    std::unique_ptr<Model> base_model;
    int32_t n_classes = 0;
    std::vector<float> wrong_weight;
    std::vector<float> correct_weight;
    int32_t seed = 0;
    ko::ensembles::Engine engine;
};

// The same boosting over distinct, already built members, without drift
// handling.
class HeteroAdaBoostClassifier : public Model {
public:
    HeteroAdaBoostClassifier() = default;
    // Adopts every child, also when it throws. Refuses (std::invalid_argument)
    // no children, a missing child, neighbours whose input dimensions disagree
    // and a class count outside [0, kMaxClasses].
    HeteroAdaBoostClassifier(std::vector<std::unique_ptr<Model>> children, int32_t n_classes, int32_t seed);
    HeteroAdaBoostClassifier(const HeteroAdaBoostClassifier& other);

    void predict_one(const input_data& record, output::Output& result) override;
    void learn_one(const input_data& record) override;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    Model* clone() override { return new HeteroAdaBoostClassifier(*this); }
    std::string serialize() override;
    void serialize_hooks() override;
    void deserialize_hooks() override;
    // The first member's.
    dimensions get_dimensions() const override;
    bool operator==(const Model& other) const override;
    void check_record_shape(const record_shape& shape, bool learning) const override;

    std::vector<float> predict_one_proba(const input_data& record) const;

    KO_PERSIST_CLASS(HeteroAdaBoostClassifier, &HeteroAdaBoostClassifier::n_models, &HeteroAdaBoostClassifier::models,
                     &HeteroAdaBoostClassifier::n_classes, &HeteroAdaBoostClassifier::wrong_weight,
                     &HeteroAdaBoostClassifier::correct_weight, &HeteroAdaBoostClassifier::seed,
                     &HeteroAdaBoostClassifier::dims);
    void persist_loaded() const;

    int32_t n_models = 0;
    std::vector<std::unique_ptr<Model>> models;
    int32_t n_classes = 0;
    std::vector<float> wrong_weight;
    std::vector<float> correct_weight;
    int32_t seed = 0;
    ko::ensembles::Engine engine;
};

namespace ko::ensembles {
// The vote weight of a member with these sums of wrong and right weights.
float boosting_weight(float wrong, float correct);
}  // namespace ko::ensembles
