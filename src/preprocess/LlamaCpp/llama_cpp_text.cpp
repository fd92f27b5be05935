/*
 * Continues each prompt with text generated by a llama.cpp model. LlamaTextInternal::process
 * decodes the whole prompt in one batch, then samples a token, appends its text and decodes it in
 * turn, until the model ends the text or the positions run out. LlamaText returns the output of
 * the record's last text; LlamaTextPreprocess replaces the record's texts with their outputs.
 */
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"

#include <stdexcept>
#include <utility>

#include "common/engine_threads.hpp"
#include "common/interrupt.hpp"

// ---- the engine --------------------------------------------------------------------------------

LlamaTextInternal::LlamaTextInternal(std::string_view model_id) {
    const std::string path = ko::llama::model_path(model_id);
    model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    if (model == nullptr) throw std::runtime_error("Failed to load model: " + path);
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<uint32_t>(kContext);
    // A prompt keeps up to kPositions tokens and is decoded in one call, so the batch limit must
    // be that large.
    params.n_batch = static_cast<uint32_t>(kPositions);
    params.n_threads = params.n_threads_batch = ko::engine_threads();
    ctx = llama_init_from_model(model, params);
    if (ctx == nullptr) {
        llama_model_free(model);
        throw std::runtime_error("Failed to create context");
    }
    n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    // The chain owns the sampler added to it and frees it with itself. Greedy sampling takes the
    // most likely token, with no randomness.
    sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
}

LlamaTextInternal::~LlamaTextInternal() {
    llama_sampler_free(sampler);
    llama_free(ctx);
    llama_model_free(model);
}

// Appends one output per prompt, in order; a prompt without tokens gives an empty string so that
// the two lists stay aligned.
void LlamaTextInternal::process(const std::vector<std::string>& prompts, std::vector<std::string>& outputs,
                                const Model* caller) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    for (const std::string& prompt : prompts) {
        tokens = ko::llama::tokenize_head(vocab, prompt, static_cast<std::size_t>(kPositions), true, false);
        if (tokens.empty()) {
            outputs.emplace_back();
            continue;
        }
        // Prompts are independent: neither the context nor the sampler may carry anything over
        // from the previous one.
        llama_memory_clear(llama_get_memory(ctx), false);
        llama_sampler_reset(sampler);
        ko::llama::Batch batch(n_batch);
        for (std::size_t i = 0; i < tokens.size(); ++i) batch.add(tokens[i], static_cast<llama_pos>(i), false);
        // Only the last prompt token needs logits, as the first sample is drawn from them.
        batch.set_output(batch.size() - 1, true);
        int32_t code = llama_decode(ctx, batch.get());
        if (code != 0) throw std::runtime_error("llama_decode() failed, return code " + std::to_string(code));
        // The next free position: a prompt of 5 tokens fills 0 to 4, so the first generated token
        // goes to 5.
        auto p = static_cast<int32_t>(tokens.size());
        std::string generated;
        for (;;) {
            ko::interruption_point(caller);
            const llama_token token = llama_sampler_sample(sampler, ctx, batch.size() - 1);
            // The test comes before the token's text is added, so an end token never shows in the
            // output. A prompt that already fills kPositions yields an empty string.
            if (p >= kPositions || llama_vocab_is_eog(vocab, token)) break;
            generated += ko::llama::token_piece(vocab, token);
            batch.clear();
            batch.add(token, p, true);
            ++p;
            code = llama_decode(ctx, batch.get());
            if (code != 0) throw std::runtime_error("Failed to eval, return code " + std::to_string(code));
        }
        outputs.push_back(std::move(generated));
    }
}

// ---- the model ----------------------------------------------------------------------------------

LlamaText::LlamaText(std::string_view model_id) : gguf_model_id(model_id) { internal.build(gguf_model_id); }

// Every text is generated, but only the last output is kept. A record without texts leaves the
// result untouched.
void LlamaText::predict_prechecked(const input_data& record, output::Output& result) {
    std::vector<std::string> outputs;
    internal->process(record.text, outputs, this);
    if (!outputs.empty()) result.set_text_output(outputs.back());
}

void LlamaText::deserialize_hooks() { internal.build(gguf_model_id); }

// ---- the preprocessor ---------------------------------------------------------------------------

LlamaTextPreprocess::LlamaTextPreprocess(std::string_view model_id) : gguf_model_id(model_id) {
    internal.build(gguf_model_id);
}

// The texts are swapped only after all prompts succeeded, so an exception leaves the record's
// texts as they were.
void LlamaTextPreprocess::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    std::vector<std::string> outputs;
    internal->process(record.text, outputs, nullptr);
    record.text = std::move(outputs);
}

void LlamaTextPreprocess::learn_one(input_data& record) { transform_one(record); }

void LlamaTextPreprocess::deserialize_hooks() { internal.build(gguf_model_id); }
