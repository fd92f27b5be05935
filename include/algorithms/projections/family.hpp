#pragma once

// The projections family as the catalogue sees it (common/family.hpp). The random projections and
// the embedding chain.

#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "common/family.hpp"

namespace ko::families {

struct projections {
    using model_classes = ko::persist::class_list<EmbeddingModel, GaussianRandomProjection, SparseRandomProjection>;
    static constexpr std::string_view model_rows[] = {"RandomProjectionEmbedding", "EmbeddingModel"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kRandomProjectionConfig, config::ModelConfig::kEmbeddingModelConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
