#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algorithms/ensembles/ensemble_support.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

// One-vs-rest: a binary model per class seen, each taught its class (label 1)
// against all others (label 0). A class's model is a clone of the base model
// made the first time a record of that class is learned.
//
// Prediction: p[k] = the positive-class probability (entry 1) of class k's
// model, 1 / n_classes for a class without a model; then normalised by their
// sum unless it is below 1e-6. Models of classes outside [0, n_classes) take
// no part. score = the last class's probability. A model with n_classes 0 has
// nothing to predict and refuses to (std::invalid_argument).
//
// Labels are classes by truncation; a NaN, infinite or beyond-int32 label is
// refused (std::invalid_argument) before anything learns the record. A label
// outside [0, n_classes) teaches every class model a negative example and
// gets no model of its own, so an OVR holds at most n_classes class models
// (the factory counts that many copies of its child against the model budget).
class OVR : public ko::Persisted<OVR, Model> {
public:
    OVR() = default;
    // Takes ownership of `base_model`. Refuses (std::invalid_argument) no base
    // model and a class count outside [1, kMaxClasses] (with no class there is
    // nothing to predict; a stored 0 still loads, and refuses predictions).
    OVR(int32_t n_classes, std::unique_ptr<Model> base_model);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    dimensions get_dimensions() const override;
    int32_t class_count() const override { return n_classes; }
    // Its own call's, and one call of each of its n_classes class models.
    double work_per_call() const override;
    // The record as each class model will see it: with label 1 for its own
    // class and 0 for the others.
    void check_record_shape(const record_shape& shape, bool learning) const override;

    // True for a class in [0, n_classes): one that gets a model of its own.
    bool modelled_class(int32_t c) const;
    // What one call of each class model it holds costs.
    double class_models_work() const;

    KO_PERSIST_CLASS(OVR, &OVR::base_model, &OVR::classifiers, &OVR::n_classes, &OVR::dims);
    // A base model, no missing class model, a class count in range.
    void persist_loaded() const;

    ko::Owned<Model> base_model;
    std::map<int32_t, ko::Owned<Model>> classifiers;
    int32_t n_classes = 0;
};
