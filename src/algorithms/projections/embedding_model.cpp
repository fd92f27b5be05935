/*
 * Chains two models: the first turns a record into an embedding, which replaces the numeric values
 * in a copy that the second learns from or predicts on. Learning trains the first model before the
 * second, which sees the embedding made after that step. Shape checks come first, but when the
 * embedding's width can't be known in advance, part of the second model's check moves into the
 * learn and predict calls.
 */
#include "algorithms/projections/embedding_model.hpp"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "algorithms/projections/random_projection.hpp"
#include "algorithms/composites/member_walk.hpp"

namespace {

constexpr const char* kShapeMismatch = "The embedding model must have the same input dimensions as the model.";

}  // namespace

EmbeddingModel::EmbeddingModel(Model* embedding_model_, Model* model_)
    : embedding_model(embedding_model_), model(model_) {
    if (!embedding_model) throw std::invalid_argument("EmbeddingModel needs an embedding model");
    if (!model) throw std::invalid_argument("EmbeddingModel needs a model behind its embedding model");
    if (!embedding_model->get_dimensions().matches(model->get_dimensions()))
        throw std::invalid_argument(kShapeMismatch);
}

void EmbeddingModel::require_children() const {
    if (!embedding_model || !model) throw std::runtime_error("EmbeddingModel has no embedding model or no model");
}

std::optional<std::size_t> EmbeddingModel::known_width() const {
    // A random projection's width is fixed at construction, so the second model can be checked
    // before an embedding exists; for other embedders the width shows only in their output.
    if (const auto* projection = dynamic_cast<const RandomProjection*>(embedding_model.get()))
        return static_cast<std::size_t>(projection->width());
    return std::nullopt;
}

input_data EmbeddingModel::embedded(const input_data& record, ko::MemberWalk& walk) const {
    output::Output embedding;
    walk.predict(*embedding_model, record, embedding);
    // Everything but the numeric values stays as the caller gave it, and their count may change.
    input_data copy = record;
    copy.numeric.assign(embedding.embeddings().begin(), embedding.embeddings().end());
    return copy;
}

void EmbeddingModel::check_record_shape(const record_shape& shape, bool learning) const {
    require_children();
    embedding_model->check_record_shape(shape, learning);
    if (const auto width = known_width()) {
        record_shape seen = shape;
        seen.numeric = *width;
        seen.values = shape.made_values();
        model->check_record_shape(seen, learning);
    } else if (learning) {
        // The rest of the second child's check waits for the embedding.
        model->check_label(shape.label);
    }
}

void EmbeddingModel::learn_prechecked(const input_data& record) {
    require_children();
    ko::MemberWalk walk(3.0, 2.0 * embedding_model->work_per_call() + model->work_per_call());
    // A trial embedding is checked before anything learns, so a misfit here leaves both models as
    // they were.
    if (!known_width()) model->check_record(embedded(record, walk), true);
    // The embedding learns, then the model behind it: a stop in the second
    // leaves the first as after its learn.
    walk.learn(*embedding_model, record);
    const input_data copy = embedded(record, walk);
    lend_to_members(copy);
    // The embedder has just learned, so its new embedding may differ in width from the one checked
    // above.
    if (!known_width()) model->check_record(copy, true);
    walk.learn(*model, copy);
}

void EmbeddingModel::predict_prechecked(const input_data& record, output::Output& result) {
    require_children();
    ko::MemberWalk walk(2.0, embedding_model->work_per_call() + model->work_per_call(),
                        ko::MemberWalk::Looks::long_walk_only);
    const input_data copy = embedded(record, walk);
    lend_to_members(copy);
    if (!known_width()) model->check_record(copy, false);
    walk.predict(*model, copy, result);
}

double EmbeddingModel::work_per_call() const {
    // Counts the learning path, where the embedder runs at least twice: children costing 10 and 4
    // add 2 * 10 + 4 = 24. Unless both children are present, only the base cost counts.
    return Model::work_per_call() +
           (embedding_model && model ? 2.0 * embedding_model->work_per_call() + model->work_per_call() : 0.0);
}

dimensions EmbeddingModel::get_dimensions() const {
    return embedding_model ? embedding_model->get_dimensions() : dims;
}

void EmbeddingModel::persist_loaded() const {
    if (!embedding_model || !model) throw std::runtime_error("invalid EmbeddingModel state: a child is missing");
    if (!embedding_model->get_dimensions().matches(model->get_dimensions()))
        throw std::runtime_error(std::string("invalid EmbeddingModel state: ") + kShapeMismatch);
}
