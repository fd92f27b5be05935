#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algorithms/rcf/components.hpp"
#include "algorithms/rcf/sampler.hpp"
#include "algorithms/rcf/store.hpp"
#include "algorithms/rcf/tree.hpp"
#include "common/model.hpp"

// Streaming anomaly detector over the numeric values of a record: an
// ensemble of random cut trees, each fed by its own time-decayed sampler,
// sharing one reference-counted point store. learn_one offers the record to
// every tree's sampler; predict_one scores it as the mean of the tree scores
// (higher is more anomalous) with one attribution value per feature, the
// mean of the trees' attributions, summing to 1. Until every tree holds
// `output_after` points the score is 0 with equal attributions.
//
// Random draws come from the C library's process-wide generator (through
// ko::c_rand), so results depend on every earlier draw in the process.
class RandomCutForest : public ko::Persisted<RandomCutForest, Model> {
public:
    // Memory, measured (bench/rcf_memory_bench.cpp): each tree takes some
    // 850 bytes of its own and 8 d + 40 bytes per sample slot from the start
    // (a box of d lower and d upper values per node, its links and the
    // sampler's heap), and the shared point store 4 d + 8 bytes per point it
    // holds, up to one per sample slot of all trees together (max(T k + 1, 2k)
    // points) once the samplers keep distinct points. counted_bytes() is that
    // most, with kBytesPerTree for a tree; a configuration beyond
    // kMaxForestBytes is refused before anything is allocated. Saving writes
    // an image about as large as the forest holds, and loading it builds a
    // second forest beside the image: a save and a reload beside the forest
    // peak at some 3 x what it holds.
    static constexpr int64_t kBytesPerTree = 1024;
    static constexpr int64_t kTreeBytesPerSlot = 40;
    static constexpr int64_t kTreeBytesPerSlotValue = 8;
    static constexpr int64_t kStoreBytesPerPoint = 8;
    static constexpr int64_t kStoreBytesPerPointValue = 4;
    static constexpr int64_t kMaxForestBytes = int64_t{1} << 31;
    // The most a forest of these settings holds, as counted against kMaxForestBytes.
    static double counted_bytes(int32_t point_dimensions, int32_t number_of_trees, int32_t sample_size);

    // For the loader, which fills every stored member.
    RandomCutForest() = default;
    // Refuses (std::invalid_argument) a width, a tree count or a sample size
    // below 1, sizes whose point store would not fit 32-bit counts and
    // offsets, and forests larger than kMaxForestBytes. output_after -1 stands
    // for sample_size / 4 per tree.
    RandomCutForest(int32_t point_dimensions, float time_decay, int32_t number_of_trees, int32_t output_after,
                    int32_t sample_size);
    // The store, trees and executors are owned and linked to each other: a
    // copy is a clone (a save and a load, which links the copy's own).
    RandomCutForest(const RandomCutForest&) = delete;
    RandomCutForest& operator=(const RandomCutForest&) = delete;
    ~RandomCutForest() override;

    // The record's numeric values, exactly point_dimensions of them and all
    // finite; the other fields are not read.
    using Persisted::learn_one;
    void learn_prechecked(const input_data& record) override;
    // The shape rule, then finite values only.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_one(std::span<const float> values);
    // The score of `values`; `featureScores` (one slot per value) receives
    // the attribution. Changes nothing.
    float predict_one_fs(std::span<const float> values, std::span<float> featureScores) const;
    // The sum of the tree scores; `featureScores` receives the mean
    // attribution of the trees that hold points.
    float traverseForest(std::span<const float> values, std::span<float> featureScores) const;
    // One update under an explicit sequence index; the readiness latch stays.
    void update(std::span<const float> values, int64_t sequenceIndex);

    // Re-links the trees and the coordinator to the store and rebuilds the executors.
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(RandomCutForest, &RandomCutForest::point_dimensions, &RandomCutForest::sample_size,
                     &RandomCutForest::feature_count, &RandomCutForest::output_after,
                     &RandomCutForest::number_of_trees, &RandomCutForest::time_decay,
                     &RandomCutForest::initial_store_size, &RandomCutForest::store_capacity,
                     &RandomCutForest::point_store, &RandomCutForest::coordinator, &RandomCutForest::components,
                     &RandomCutForest::output_ready, &RandomCutForest::dims);
    // Refuses a state that does not hold together: settings against each
    // other, the store against the samplers' references, each tree against
    // its sampler's points (see RandomCutTree::coherent).
    void persist_loaded() const;

    int32_t point_dimensions = 0;  // d
    int32_t sample_size = 0;       // k, points per tree
    int32_t output_after = 0;      // tree mass needed before scoring; -1: k / 4
    int32_t number_of_trees = 0;   // T
    float time_decay = 0.0f;
    int32_t store_capacity = 0;    // max(T k + 1, 2k): the store never runs out of indexes
    std::unique_ptr<PointStore> point_store;
    std::unique_ptr<PointStoreCoordinator> coordinator;  // its updateCount is the next sequence index
    std::vector<std::unique_ptr<Component>> components;
    bool output_ready = false;  // latched once every tree is ready

private:
    int32_t feature_count = 0;       // d again
    int32_t initial_store_size = 0;  // 2k
    // Built by link() over the stored parts; not stored.
    std::unique_ptr<SequentialForestTraversalExecutor> traversal_executor;
    std::unique_ptr<SequentialForestUpdateExecutor> update_executor;
    // Refuses values of another width than the forest's, and non-finite ones
    // (a cut cannot order them).
    void check_values(std::span<const float> values) const;
    void learn_values(std::span<const float> values);
    void link();
    mutable std::vector<float> scores;  // working storage of predict_one
};
