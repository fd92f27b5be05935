#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/model.hpp"

// Random "projections" that turn a record's first `n_embeddings` numeric
// values into an embedding of as many components.
//
// Say it plainly: these scale each feature, they do not project. Component i
// is weights[i] * numeric[i]; there is no sum over features, so the embedding
// is as wide as the number of features used. The weights are drawn once, at
// construction, from a generator seeded by the operating system's random
// device, so two new objects differ; only clone() and loading reproduce them.
//
// A record needs at least `n_embeddings` numeric values; the values past them
// and the other lists are ignored. Learning changes nothing.
class RandomProjection : public Model {
public:
    // Learning changes nothing (the check is all learn_one does).
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // At least n_embeddings numeric values; any label.
    void check_record_shape(const record_shape& shape, bool learning) const override;

    // The number of components written: also the width of the embedding.
    int32_t width() const { return n_embeddings; }

    // One weight per component, each reading one numeric field of the record:
    // no record layout comes near this many fields.
    static constexpr int32_t kMaxEmbeddings = 1 << 16;

    int32_t n_embeddings = 0;
    std::vector<float> weights;

protected:
    RandomProjection() = default;
    // Refuses a negative count (std::length_error) and one above
    // kMaxEmbeddings (std::invalid_argument); the numeric count of the shape
    // becomes n_embeddings.
    explicit RandomProjection(int32_t n_embeddings);
    // Refuses weights that do not match n_embeddings.
    void check_loaded() const;
};

class GaussianRandomProjection : public ko::Persisted<GaussianRandomProjection, RandomProjection> {
public:
    GaussianRandomProjection() = default;
    // Weights drawn from N(0, 1/sqrt(n_embeddings)).
    explicit GaussianRandomProjection(int32_t n_embeddings);

    KO_PERSIST_CLASS(GaussianRandomProjection, &GaussianRandomProjection::n_embeddings,
                     &GaussianRandomProjection::weights, &GaussianRandomProjection::dims);
    void persist_loaded() const { check_loaded(); }
};

class SparseRandomProjection : public ko::Persisted<SparseRandomProjection, RandomProjection> {
public:
    SparseRandomProjection() = default;
    // Each weight is nonzero with probability `density`, then +-1/sqrt(n_embeddings * density)
    // with even odds. A density of 0 or below leaves every weight 0.
    SparseRandomProjection(int32_t n_embeddings, float density);

    float density = 0.0f;

    KO_PERSIST_CLASS(SparseRandomProjection, &SparseRandomProjection::n_embeddings, &SparseRandomProjection::weights,
                     &SparseRandomProjection::density, &SparseRandomProjection::dims);
    void persist_loaded() const { check_loaded(); }
};
