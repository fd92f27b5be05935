/*
 * Scales each of a record's first n_embeddings numeric values by its own random weight, without
 * mixing inputs. The weights are drawn once, in the constructors of the Gaussian and sparse kinds,
 * and learning leaves them alone. Prediction indexes weights and values without bounds tests, so
 * it relies on check_record_shape for the record and on check_loaded for restored state.
 */
#include "algorithms/projections/random_projection.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

namespace {

// Minimal-standard generator over a 64-bit state; seeding reduces modulo
// 2^31 - 1 and turns 0 into 1.
using Engine = std::linear_congruential_engine<std::uint64_t, 16807, 0, 2147483647>;

Engine from_random_device() {
    std::random_device device;
    return Engine(static_cast<std::uint64_t>(device()));
}

}  // namespace

RandomProjection::RandomProjection(int32_t n_embeddings_) : n_embeddings(n_embeddings_) {
    if (n_embeddings < 0)
        throw std::length_error("random projection n_embeddings must not be negative, got " +
                                std::to_string(n_embeddings));
    if (n_embeddings > kMaxEmbeddings)
        throw std::invalid_argument("random projection n_embeddings must be at most " +
                                    std::to_string(kMaxEmbeddings) + ", got " + std::to_string(n_embeddings));
    // Only room is made here; the derived constructor must append exactly n_embeddings weights.
    weights.reserve(static_cast<std::size_t>(n_embeddings));
    dims.numeric_count = n_embeddings;
}

void RandomProjection::check_record_shape(const record_shape& shape, bool) const {
    // Extra values are accepted and ignored: with n_embeddings 3, a record of 5 uses its first 3.
    if (shape.numeric < static_cast<std::size_t>(n_embeddings))
        throw std::invalid_argument("record has " + std::to_string(shape.numeric) +
                                    " numeric values, the projection needs at least " +
                                    std::to_string(n_embeddings));
}

void RandomProjection::learn_prechecked(const input_data&) {}

void RandomProjection::predict_prechecked(const input_data& record, output::Output& result) {
    auto* out = result.mutable_embeddings();
    // A reused result would otherwise keep its earlier embeddings in front of the new ones.
    out->Clear();
    out->Reserve(n_embeddings);
    for (int32_t i = 0; i < n_embeddings; ++i)
        out->Add(weights[static_cast<std::size_t>(i)] * record.numeric[static_cast<std::size_t>(i)]);
}

void RandomProjection::check_loaded() const {
    if (n_embeddings < 0) throw std::runtime_error("invalid random projection state: negative n_embeddings");
    if (weights.size() != static_cast<std::size_t>(n_embeddings))
        throw std::runtime_error("invalid random projection state: " + std::to_string(weights.size()) +
                                 " weights for n_embeddings " + std::to_string(n_embeddings));
    if (dims.numeric_count != n_embeddings)
        throw std::runtime_error("invalid random projection state: a numeric count other than n_embeddings");
}

// ---- Gaussian ------------------------------------------------------------------------------

GaussianRandomProjection::GaussianRandomProjection(int32_t n) : Persisted(n) {
    Engine engine = from_random_device();
    // The spread shrinks with size: n = 4 gives a standard deviation of 0.5.
    std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(static_cast<double>(n)));
    for (int32_t i = 0; i < n; ++i) weights.push_back(static_cast<float>(normal(engine)));
}

// ---- sparse --------------------------------------------------------------------------------

SparseRandomProjection::SparseRandomProjection(int32_t n, float density_) : Persisted(n), density(density_) {
    Engine engine = from_random_device();
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int32_t i = 0; i < n; ++i) {
        float weight = 0.0f;
        // About a density share of the weights is nonzero: n = 100 and density 0.1 give some 10,
        // each about 0.316 or -0.316, from 1 / sqrt(100 * 0.1).
        if (uniform(engine) < density) {
            const auto s = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n) * density));
            weight = uniform(engine) > 0.5 ? -s : s;
        }
        // Zeros are stored too, which keeps one weight per input.
        weights.push_back(weight);
    }
}

