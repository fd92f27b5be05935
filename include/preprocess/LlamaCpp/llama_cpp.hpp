#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/model.hpp"
#include "preprocess/LlamaCpp/engine_slot.hpp"
#include "preprocess/LlamaCpp/llama_helpers.hpp"
#include "preprocess/preprocessor.hpp"

// Text embeddings from a gguf language model run by llama.cpp: one
// L2-normalised vector per text. The engine is never stored; its owners keep
// the model id and the token limit and build a new engine when loaded or
// copied.
class LlamaInternal {
public:
    // The largest token limit per text: the longest contexts models are
    // trained for; a text usually keeps 512 tokens.
    static constexpr int32_t kMaxTokensPerInput = int32_t{1} << 20;

    // Loads {data directory}/models/{model_id}. The context holds at least
    // `max_tokens` positions, but no more than the model was trained for;
    // each text keeps its first min(max_tokens, context) tokens, and only as
    // much of a text is tokenised as that needs (ko::llama::tokenize_head).
    // Throws std::invalid_argument for a limit outside [0, kMaxTokensPerInput]
    // and for a model id with a path (model_path), and std::runtime_error
    // "LlamaInternal: failed to load model from <path>" for a model that does
    // not load.
    LlamaInternal(std::string_view model_id, int max_tokens);
    ~LlamaInternal();
    LlamaInternal(const LlamaInternal&) = delete;
    LlamaInternal& operator=(const LlamaInternal&) = delete;

    // Writes the vector of text k to out[k * W .. (k + 1) * W), W being
    // embeddings_per_input; `out` must hold exactly W values per text
    // (std::invalid_argument otherwise). A text without tokens gets a zero
    // vector. A model that pools gives its pooled vector, one that does not
    // the vector of the last kept token. A failed decode or a missing
    // embedding throws std::runtime_error with the library's code; `out`
    // may then be partly written.
    void compute_embeddings(const std::vector<std::string>& inputs, std::span<float> out);

    std::string model_id;
    int32_t max_tokens = 0;
    int32_t embeddings_per_input = 0;

private:
    ko::llama::BackendUse backend;  // first member: released last
    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    std::unique_ptr<ko::llama::Batch> batch;
    int32_t kept_tokens = 0;  // tokens per text that fit the context
    std::vector<llama_token> tokens;
};

// Writes the vectors of all text fields of a record, one after another, to
// `embeddings`. Learns nothing.
class LlamaEmbedding : public ko::Persisted<LlamaEmbedding, Model> {
public:
    // For the loader: no engine until deserialize_hooks().
    LlamaEmbedding() = default;
    // A limit of 0 stands for 512; a negative one and one above
    // LlamaInternal::kMaxTokensPerInput are refused (std::invalid_argument).
    // Records have `text_count` text fields.
    LlamaEmbedding(std::string_view model_id, int max_tokens_per_input, int text_count);

    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data&) override {}
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(LlamaEmbedding, &LlamaEmbedding::gguf_model_id, &LlamaEmbedding::max_tokens_per_input,
                     &LlamaEmbedding::dims);
    // A negative token limit is refused.
    void persist_loaded() const;

    const LlamaInternal* engine() const { return internal.get(); }

    // The token limit per text; a stored 0 stands for 512.
    int32_t max_tokens_per_input = 0;

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<LlamaInternal, std::string, int32_t> internal;
};

// Appends the vectors of all text fields of a record to its numeric values,
// after the record's own. Learns nothing.
class LlamaPreprocessor : public ko::Persisted<LlamaPreprocessor, PreProcessor> {
public:
    // For the loader: no engine until deserialize_hooks().
    LlamaPreprocessor() = default;
    // As LlamaEmbedding; the output records hold `numeric_count` numeric
    // values of their own before the text_count x W appended ones.
    LlamaPreprocessor(std::string_view model_id, int max_tokens_per_input, int text_count, int numeric_count = 0);

    // The record is left as it was when it throws.
    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    // The record's own numeric values and W per text field.
    record_shape output_shape(const record_shape& in) const override;
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(LlamaPreprocessor, &LlamaPreprocessor::gguf_model_id, &LlamaPreprocessor::max_tokens_per_input,
                     &LlamaPreprocessor::input_dims, &LlamaPreprocessor::output_dims);
    void persist_loaded() const;

    const LlamaInternal* engine() const { return internal.get(); }

    // The token limit per text; a stored 0 stands for 512.
    int32_t max_tokens_per_input = 0;

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<LlamaInternal, std::string, int32_t> internal;
};
