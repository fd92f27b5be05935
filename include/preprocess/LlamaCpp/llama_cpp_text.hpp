#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/model.hpp"
#include "preprocess/LlamaCpp/engine_slot.hpp"
#include "preprocess/LlamaCpp/llama_helpers.hpp"
#include "preprocess/preprocessor.hpp"

// Greedy continuation of texts by a gguf language model run by llama.cpp.
// Each text is continued from an empty context for at most 512 positions,
// its own tokens included.
class LlamaTextInternal {
public:
    static constexpr int32_t kContext = 2048;
    static constexpr int32_t kPositions = 512;

    // Throws std::runtime_error "Failed to load model: <path>" or "Failed to
    // create context".
    explicit LlamaTextInternal(std::string_view model_id);
    ~LlamaTextInternal();
    LlamaTextInternal(const LlamaTextInternal&) = delete;
    LlamaTextInternal& operator=(const LlamaTextInternal&) = delete;

    // Appends one generated text per prompt, in order. A prompt keeps its
    // first 512 tokens (which leaves no room to generate); a prompt without
    // tokens gives "". Generation stops at an end-of-generation token or at
    // position 512; the stopping token is not part of the text. A failed
    // decode throws std::runtime_error with the library's code. Before every
    // token, a request to stop (Ctrl-C) ends the call when `caller` is the
    // model the host's call is on (ko::interruption_point): the engine keeps
    // nothing of a text between calls, so the model is as before.
    void process(const std::vector<std::string>& prompts, std::vector<std::string>& outputs, const Model* caller);

    int32_t n_ctx = kContext;
    int32_t n_batch = kPositions;
    int32_t n_vocab = 0;

private:
    ko::llama::BackendUse backend;  // first member: released last
    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    llama_sampler* sampler = nullptr;
    std::vector<llama_token> tokens;
};

// Writes the continuation of the record's last text field to `text_output`.
// Learns nothing.
class LlamaText : public ko::Persisted<LlamaText, Model> {
public:
    // For the loader: no engine until deserialize_hooks().
    LlamaText() = default;
    explicit LlamaText(std::string_view model_id);

    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data&) override {}
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(LlamaText, &LlamaText::gguf_model_id, &LlamaText::dims);

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<LlamaTextInternal, std::string> internal;
};

// Replaces the record's text fields by their continuations.
class LlamaTextPreprocess : public ko::Persisted<LlamaTextPreprocess, PreProcessor> {
public:
    // For the loader: no engine until deserialize_hooks().
    LlamaTextPreprocess() = default;
    explicit LlamaTextPreprocess(std::string_view model_id);

    // The record is left as it was when it throws.
    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(LlamaTextPreprocess, &LlamaTextPreprocess::gguf_model_id, &LlamaTextPreprocess::input_dims,
                     &LlamaTextPreprocess::output_dims);

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<LlamaTextInternal, std::string> internal;
};
