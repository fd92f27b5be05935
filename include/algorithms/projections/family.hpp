#pragma once

// The projections family as the catalogue sees it (common/family.hpp). The random projections and
// the embedding chain.

#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "common/family.hpp"

namespace ko::families {

struct projections {
    using model_classes = ko::persist::class_list<EmbeddingModel, GaussianRandomProjection, SparseRandomProjection>;
    static std::unique_ptr<Model> build_random_projection(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_embedding_model(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"RandomProjectionEmbedding", config::ModelConfig::kRandomProjectionConfig, &build_random_projection},
        {"EmbeddingModel", config::ModelConfig::kEmbeddingModelConfig, &build_embedding_model},
    };
};

}  // namespace ko::families
