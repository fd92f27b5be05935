#pragma once

#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/model.hpp"
#include "common/owned.hpp"

// Wrappers in front of one child classifier that change how often each
// labelled record reaches the child, so that the child learns from a class
// mix closer to `desired_dist`. Prediction goes straight to the child.
//
// Labels are class indices: a finite label whose value truncated toward zero
// lies in 0 .. n_classes-1. Any other label is refused before anything
// learns, as is a record the child would refuse.
//
// Each sampler owns a minimal-standard generator seeded from `seed`. Its
// state is not stored: a loaded sampler draws as if seeded with 1, a clone
// goes on from the state of its source.
class ClassificationSampler : public Model {
public:
    // Multiplier 16807, modulus 2^31 - 1, over a 64-bit state.
    using Engine = std::linear_congruential_engine<std::uint64_t, 16807, 0, 2147483647>;

    // The largest mean of a draw: the child learns one record about this many
    // times at most, whatever the counts say (a damaged state, or a class seen
    // once against a million). It keeps a draw's count within range; the
    // balance asked for is reached up to an imbalance of 1 in 2^20 of the
    // desired share. What a record is expected to cost is bounded by the
    // settings instead (expected_learns).
    static constexpr double kMaxMean = 1 << 20;
    // How often the child is expected to learn one record of a stream, for
    // the sampling method of RandomSamplerConfig: once at most for "under";
    // for "over", p/d[p] x sum(d), the pivot's seen share p over its desired
    // share, at most sum(d) / min(d > 0); for the plain sampler its rate x
    // sum(d) (what the stream's shares cancel out of). Non-finite settings
    // count as 1 (the constructors refuse them).
    static double expected_learns(const std::string& method, const std::vector<float>& desired_dist,
                                  float sampling_rate);

    // The child's prediction.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The child's shape.
    dimensions get_dimensions() const override;
    // The record as the child sees it, and the label as a class index.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;
    // Its classes, when its child gives class probabilities at all: it
    // answers with the child's prediction.
    int32_t class_count() const override {
        return child && child->class_count() == ko::kNoClasses ? ko::kNoClasses : n_classes;
    }
    void class_answer(output::Output& answer) const override {
        if (child) child->class_answer(answer);
    }
    // Its own call's, and the child's learns one record is expected to make
    // (expected_learns).
    double work_per_call() const override;

    ko::Owned<Model> child;
    int32_t n_classes = 0;
    std::vector<float> desired_dist;
    std::vector<float> class_counts;
    int32_t seed = 0;
    Engine engine;  // state 1 until seeded

protected:
    ClassificationSampler() = default;
    // Takes ownership of `child`, also when it throws. Refuses
    // (std::invalid_argument) no child, an n_classes below 1 (every label
    // would be refused), and a desired distribution of another length than
    // n_classes, with an entry that is negative or not finite, or without a
    // positive entry (the child would learn nothing). A zero share drops its
    // class on purpose.
    ClassificationSampler(Model* child, int32_t n_classes, const std::vector<float>& desired_dist, int32_t seed);
    // Refuses a loaded state whose sizes disagree or that has no child.
    void check_loaded() const;
    void require_child() const;
    // The class a checked label names.
    static int32_t class_of(float label) { return static_cast<int32_t>(label); }
    // The child learns the record `times` times, and `keep()` takes what the
    // record makes of the sampler's own state (its counts, its pivot, the
    // generator after its draw, worked out aside beforehand) right after the
    // first of those learns returns, or at once when there is none: a child
    // whose first learn fails leaves the sampler as before the record.
    // Ctrl-C may end the repeats between two of them, the child then as after
    // the learns that finished and the sampler as after the record.
    template <class Keep>
    void pass(const input_data& record, long long times, Keep keep);
    // A Poisson draw of mean min(m, kMaxMean) over `drawn`; 0 when m is not
    // finite or not > 0.
    static long long poisson(Engine& drawn, double m);
    // The record's expected learns of the child, by expected_learns.
    virtual double learns_per_record() const = 0;
    // The first class with the largest desired-to-seen ratio among the
    // classes seen: the under-sampler's pivot, the class whose records all
    // pass, the others thinned down to its ratio.
    // Both choices count the classes with one more record of `counted`.
    int32_t choose_pivot(int32_t counted) const;
    // The first class with the largest seen-to-desired ratio among the
    // classes seen whose desired share is above 0: the over-sampler's pivot,
    // whose records pass once, the others repeated up to its ratio.
    int32_t choose_over_pivot(int32_t counted) const;
};

// The samplers that steer by a pivot class: a record of the pivot's class
// passes once; any other record first moves the pivot (Self::next_pivot()),
// then passes as the sampler decides. -1 until the first record.
template <class Self>
class PivotSampler : public ko::Persisted<Self, ClassificationSampler> {
public:
    void persist_loaded() const;

    int32_t pivot = -1;

protected:
    using Base = ko::Persisted<Self, ClassificationSampler>;
    PivotSampler() = default;
    PivotSampler(Model* child, int32_t n_classes, const std::vector<float>& desired_dist, int32_t seed)
        : Base(child, n_classes, desired_dist, seed) {}
    // The pivot once a record of class c is counted: the same at the pivot's
    // class; otherwise Self::next_pivot(c), or c when no class seen can be one.
    int32_t moved_pivot(int32_t c) const;
};

// Drops records of over-represented classes: a record of a class other than
// the pivot is passed on with probability desired[c] / (seen[c] * desired[p] / seen[p]),
// drawn from the C library's generator.
class RandomUnderSampler : public PivotSampler<RandomUnderSampler> {
public:
    RandomUnderSampler() = default;
    RandomUnderSampler(Model* child, int32_t n_classes, const std::vector<float>& desired_dist, int32_t seed)
        : PivotSampler(child, n_classes, desired_dist, seed) {}

    void learn_prechecked(const input_data& record) override;
    int32_t next_pivot(int32_t counted) const { return choose_pivot(counted); }

protected:
    double learns_per_record() const override;

public:

    KO_PERSIST_CLASS(RandomUnderSampler, &RandomUnderSampler::child, &RandomUnderSampler::n_classes,
                     &RandomUnderSampler::desired_dist, &RandomUnderSampler::class_counts, &RandomUnderSampler::seed,
                     &RandomUnderSampler::pivot, &RandomUnderSampler::dims);
};

// Passes a record of a class other than the pivot on a Poisson number of
// times, of mean (seen[p] / desired[p]) * desired[c] / seen[c]: the pivot is
// the class with the largest seen-to-desired ratio, so the mean is at least 1
// for every class with a desired share (and 0 for a class without one), and
// the under-represented classes are repeated up to the pivot's ratio.
class RandomOverSampler : public PivotSampler<RandomOverSampler> {
public:
    RandomOverSampler() = default;
    RandomOverSampler(Model* child, int32_t n_classes, const std::vector<float>& desired_dist, int32_t seed)
        : PivotSampler(child, n_classes, desired_dist, seed) {}

    void learn_prechecked(const input_data& record) override;
    int32_t next_pivot(int32_t counted) const { return choose_over_pivot(counted); }

protected:
    double learns_per_record() const override;

public:

    // Its member types equal those of RandomUnderSampler.
    static constexpr std::uint32_t persist_type_tag = 1;
    KO_PERSIST_CLASS(RandomOverSampler, &RandomOverSampler::child, &RandomOverSampler::n_classes,
                     &RandomOverSampler::desired_dist, &RandomOverSampler::class_counts, &RandomOverSampler::seed,
                     &RandomOverSampler::pivot, &RandomOverSampler::dims);
};

// Passes every record on a Poisson number of times, of mean
// sampling_rate * desired[c] / (seen[c] / n_samples).
class RandomSampler : public ko::Persisted<RandomSampler, ClassificationSampler> {
public:
    RandomSampler() = default;
    // Refuses (std::invalid_argument) also a sampling rate that is not a
    // finite number above 0: with it the child would learn nothing.
    RandomSampler(Model* child, int32_t n_classes, const std::vector<float>& desired_dist, int32_t seed,
                  float sampling_rate);

    void learn_prechecked(const input_data& record) override;

    float sampling_rate = 0.0f;
    int32_t n_samples = 0;

    KO_PERSIST_CLASS(RandomSampler, &RandomSampler::child, &RandomSampler::n_classes, &RandomSampler::desired_dist,
                     &RandomSampler::class_counts, &RandomSampler::seed, &RandomSampler::sampling_rate,
                     &RandomSampler::n_samples, &RandomSampler::dims);
    void persist_loaded() const;

protected:
    double learns_per_record() const override;
};
