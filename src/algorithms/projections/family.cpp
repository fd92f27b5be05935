/*
 * Builds the projection models from a node's settings: an embedding model out of child 1 as
 * embedder and child 2 as the model behind it, or a random projection of the configured type and
 * size.
 */
#include "algorithms/projections/family.hpp"

#include <stdexcept>
#include <string>

std::unique_ptr<Model> ko::families::projections::build_embedding_model(const ko::factory::ModelNode& node) {
    // The embedder learns and predicts each learned record.
    std::unique_ptr<Model> embedder = node.child(1, node.input, 2.0);
    std::unique_ptr<Model> model = node.child(2);
    // EmbeddingModel adopts both pointers at once, also when its constructor throws.
    return std::unique_ptr<Model>(new EmbeddingModel(embedder.release(), model.release()));
}

std::unique_ptr<Model> ko::families::projections::build_random_projection(const ko::factory::ModelNode& node) {
    const config::RandomProjectionEmbeddingConfig& c = node.settings().random_projection_config();
    const std::string& type = c.type_embedding();
    // Type names match exactly, case included, so "gaussian" or an empty string ends in the
    // exception below.
    if (type == "Gaussian") return std::make_unique<GaussianRandomProjection>(c.n_embeddings());
    if (type == "Sparse") return std::make_unique<SparseRandomProjection>(c.n_embeddings(), 0.1f);
    throw std::runtime_error("invalid algorithm: RandomProjectionEmbedding typeEmbedding \"" + type +
                             "\" is neither \"Gaussian\" nor \"Sparse\"");
}
