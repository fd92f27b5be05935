#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algorithms/amf/amf_utils.hpp"
#include "algorithms/amf/mondrian_tree.hpp"
#include "common/model.hpp"

// Aggregated Mondrian Forests: a fixed number of Mondrian trees over the
// numeric features, learned one record at a time, that all read one options
// record and draw from one random engine owned by the forest. A prediction is
// the average of the trees' aggregated predictions.
//
// The trees and nodes point to the forest's options and engine, so a forest
// never moves in memory: copies are made by clone(), and it is neither
// copyable nor movable.
//
// Randomness. The engine is seeded with the low 32 bits of the seed given at
// construction (the factory passes the steady clock's tick count, so two
// forests built from one configuration grow differently; tests pass a seed).
// The engine is not stored: a loaded forest starts its engine again at the
// standard seed 5489, so after a load it grows differently from the forest
// that was saved. A clone copies the whole engine state and grows exactly as
// its source does.
//
// Records. Positions 0 .. n_features-1 of the record's numeric values are
// used and any values after them ignored; narrower records are refused, as
// are infinite values in the positions used (a NaN is taken: it widens no box, prevents a split on that record,
// and goes right at every split). The classifier's label is truncated toward
// zero and must give a class index.

// The checks and steps the two forests share.
namespace ko::amf {

// Beyond these, every node's vectors would only exhaust memory.
inline constexpr int32_t kMaxFeatures = 65536;
inline constexpr int32_t kMaxClasses = 4096;
// Forests have tens of trees; each tree is made at construction.
inline constexpr int32_t kMaxEstimators = 4096;
// The state grows with every record that lands outside the box of the leaf
// it reaches: each tree then grows two nodes, each holding one (min, max)
// range per feature (8 bytes) and a count per class (4 bytes) besides some
// 150 bytes of its own. So one record may add up to n_estimators x 2 x
// (8 n_features + 4 n_classes + 150) bytes, and the forest grows without end
// on a stream of ever new values. Bounding n_estimators x (n_features +
// n_classes) by this bounds what one record adds to 4 MiB of ranges and
// counts, under 6 MB in all; tens of trees over hundreds of features make some
// 10^4.
inline constexpr int64_t kMaxForestNodeValues = int64_t{1} << 18;

// Refuses (std::invalid_argument) a record whose values 0 .. n_features-1
// cannot be read or hold an infinity. `who` names the model in the message.
void check_numeric(std::span<const float> x, int32_t n_features, const char* who);

}  // namespace ko::amf

class AMFClassifier : public ko::Persisted<AMFClassifier, Model> {
public:
    // For the loader, which reads every stored member: no trees, the engine at
    // its standard seed.
    AMFClassifier();
    // Throws std::invalid_argument for n_features outside [0, 65536], n_classes
    // outside [2, 4096], n_estimators outside [1, 4096], n_estimators x
    // (n_features + n_classes) above kMaxForestNodeValues and a dirichlet
    // that is not positive and finite.
    AMFClassifier(int32_t n_features, int32_t n_classes, int32_t n_estimators, float step, bool use_aggregation,
                  float dirichlet, bool split_pure, int64_t seed);
    // A deep copy: the trees, re-pointed at the copy's options and engine,
    // and the engine where it stands (it is not stored).
    AMFClassifier(const AMFClassifier& other);
    AMFClassifier& operator=(const AMFClassifier&) = delete;
    ~AMFClassifier() override;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // A deep copy with the same dimensions and the engine where it stands.
    // Points every tree and node at this forest's options and engine, and
    // every child at its parent.
    void deserialize_hooks() override;
    // Same class, n_estimators, options and trees; the dimensions and the
    // engine are not compared. Written out rather than derived: two split
    // thresholds that are both NaN (a NaN value may split a box) are the same
    // split, and a node compares the options it points at.
    bool operator==(const Model& other) const override;
    // At least n_features numeric values (any after them are ignored); the
    // other lists as the dimensions say.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;
    int32_t class_count() const override { return opts.n_classes; }

    KO_PERSIST_CLASS(AMFClassifier, &AMFClassifier::n_estimators, &AMFClassifier::opts, &AMFClassifier::trees,
                     &AMFClassifier::dims);
    // Refuses a loaded state that learning or prediction could not work with.
    void persist_loaded();

    // Checked like a record: width, finite values, a class index.
    void learn_one_with_label(std::span<const float> x, int32_t y);
    std::vector<float> predict_one_proba(std::span<const float> x) const;
    // (Re)creates n_estimators trees of one empty leaf each.
    void initialise_trees();

    int32_t n_estimators = 0;
    AMFOptsClassifier opts;
    std::vector<std::unique_ptr<MondrianTreeClassifier>> trees;
    AMFEngine rng;

private:
    void learn_checked(std::span<const float> x, int32_t y);
    void predict_into(std::span<const float> x, float* out) const;
};

class AMFRegressor : public ko::Persisted<AMFRegressor, Model> {
public:
    AMFRegressor();
    // Throws std::invalid_argument for n_features outside [0, 65536],
    // n_estimators outside [1, 4096] and n_estimators x n_features above
    // kMaxForestNodeValues.
    AMFRegressor(int32_t n_features, int32_t n_estimators, float step, bool use_aggregation, float dirichlet,
                 int64_t seed);
    // A deep copy: the trees, re-pointed at the copy's options and engine,
    // and the engine where it stands (it is not stored).
    AMFRegressor(const AMFRegressor& other);
    AMFRegressor& operator=(const AMFRegressor&) = delete;
    ~AMFRegressor() override;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void deserialize_hooks() override;
    // As the classifier's (written out for the same reasons).
    bool operator==(const Model& other) const override;
    // As the classifier's.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    // A label that is not a finite number is refused, and one more than 2^24
    // times the labels learned (refuse_label_beyond_learned): the nodes' means
    // would lose every label before it.
    void check_label(float label) const override;

    KO_PERSIST_CLASS(AMFRegressor, &AMFRegressor::n_estimators, &AMFRegressor::opts, &AMFRegressor::trees,
                     &AMFRegressor::dims);
    void persist_loaded();

    // Checked like a record: width, finite values, the label.
    void learn_one_with_real_label(std::span<const float> x, float y);
    // The average of the trees' predictions (checked the same way).
    using Persisted::predict_one;
    float predict_one(std::span<const float> x) const;
    void initialise_trees();

    int32_t n_estimators = 0;
    AMFOptsRegressor opts;
    std::vector<std::unique_ptr<MondrianTreeRegressor>> trees;
    AMFEngine rng;

private:
    float predict_checked(std::span<const float> x) const;
    double learned_magnitude() const;
};
