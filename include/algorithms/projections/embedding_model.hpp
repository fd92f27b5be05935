#pragma once

#include <memory>
#include <optional>
#include <string>

#include "algorithms/composites/member_walk.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

// Two children in a chain: the first (`embedding_model`, typically a random
// projection) turns a record into an embedding; the second (`model`) learns
// and predicts on a copy of the record whose numeric values are replaced by
// that embedding. Every other field of the record reaches `model` unchanged.
//
// A record is checked as each child will see it before either learns. When
// the first child is a random projection, the embedding's width is known
// from the shape alone; for any other first child the embedding is computed
// first and the copy checked against `model` before anything learns.
class EmbeddingModel : public ko::Persisted<EmbeddingModel, Model> {
public:
    // For the loader. No children.
    EmbeddingModel() = default;
    // Takes ownership of both, also when it throws. Refuses
    // (std::invalid_argument) a missing child and children whose input
    // shapes do not fit each other.
    EmbeddingModel(Model* embedding_model, Model* model);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The first child's shape.
    dimensions get_dimensions() const override;
    // Its own call's, and two calls of the embedding model and one of the model.
    double work_per_call() const override;
    // The model's, which the embedding only feeds.
    int32_t class_count() const override { return model ? model->class_count() : ko::kNoClasses; }
    void class_answer(output::Output& answer) const override {
        if (model) model->class_answer(answer);
    }
    void check_record_shape(const record_shape& shape, bool learning) const override;

    // Its member types equal those of PreProcessorModel.
    static constexpr std::uint32_t persist_type_tag = 1;
    KO_PERSIST_CLASS(EmbeddingModel, &EmbeddingModel::embedding_model, &EmbeddingModel::model, &EmbeddingModel::dims);
    void persist_loaded() const;

    ko::Owned<Model> embedding_model;
    ko::Owned<Model> model;

private:
    void require_children() const;
    // The embedding's width when the first child states it, else none.
    std::optional<std::size_t> known_width() const;
    // `record` with its numeric values replaced by the first child's embedding,
    // which predicts it in `walk`.
    input_data embedded(const input_data& record, ko::MemberWalk& walk) const;
};
