/*
 * Computes one normalized embedding per text with a llama.cpp model. LlamaInternal owns the model,
 * its context and one reusable batch; compute_embeddings takes the texts one at a time through
 * tokenizing, decoding and normalizing into the caller's buffer. LlamaEmbedding returns the
 * vectors joined in text order, while LlamaPreprocessor appends them to the record's numeric
 * fields. Both resolve the token limit before building the engine, since the limit fixes the size
 * of its context and batch.
 */
#include "preprocess/LlamaCpp/llama_cpp.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/engine_threads.hpp"

namespace {

constexpr int kDefaultMaxTokens = 512;

// Refuses (std::invalid_argument) a limit outside [0, kMaxTokensPerInput].
void require_token_limit(int max_tokens) {
    if (max_tokens < 0 || max_tokens > LlamaInternal::kMaxTokensPerInput)
        throw std::invalid_argument("max_tokens_per_input must be between 0 and " +
                                    std::to_string(LlamaInternal::kMaxTokensPerInput) + ", got " +
                                    std::to_string(max_tokens));
}

// Zero stands for the default: 0 gives 512, 100 stays 100 and -1 throws.
int32_t token_limit(int max_tokens_per_input) {
    require_token_limit(max_tokens_per_input);
    return max_tokens_per_input == 0 ? kDefaultMaxTokens : max_tokens_per_input;
}

// A stored limit outside [0, kMaxTokensPerInput]: std::runtime_error.
void refuse_stored_limit(int32_t max_tokens) {
    // Zero passes, because deserialize_hooks sends the stored value through token_limit, which
    // turns it into the default.
    if (max_tokens < 0) throw std::runtime_error("stored token limit is negative");
    if (max_tokens > LlamaInternal::kMaxTokensPerInput) throw std::runtime_error("stored token limit is too large");
}

}  // namespace

// ---- the engine --------------------------------------------------------------------------------

LlamaInternal::LlamaInternal(std::string_view model_id_, int max_tokens_)
    : model_id(model_id_), max_tokens(max_tokens_) {
    require_token_limit(max_tokens);
    const std::string path = ko::llama::model_path(model_id);
    model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    if (model == nullptr) throw std::runtime_error("LlamaInternal: failed to load model from " + path);

    // At least max_tokens positions, never more than the model was trained
    // for; a text keeps as many tokens as the context holds.
    llama_context_params params = llama_context_default_params();
    // With a default context of 512, a limit of 2048 and a model trained for 1024 positions,
    // context goes from 2048 to 1024 and kept_tokens becomes 1024. A model that reports no trained
    // length leaves the context uncapped.
    int32_t context = std::max<int32_t>(static_cast<int32_t>(params.n_ctx), max_tokens);
    const int32_t trained = llama_model_n_ctx_train(model);
    if (trained > 0) context = std::min(context, trained);
    kept_tokens = std::min(max_tokens, context);
    params.n_ctx = static_cast<uint32_t>(context);
    // A text is decoded in a single call, and pooling or an encoder model needs all its tokens in
    // one physical batch, so both sizes match the longest text kept. The minimum of 1 covers a
    // limit of 0.
    params.n_batch = params.n_ubatch = static_cast<uint32_t>(std::max(kept_tokens, 1));
    params.embeddings = true;
    params.n_threads = params.n_threads_batch = ko::engine_threads();
    ctx = llama_init_from_model(model, params);
    // The destructor does not run for a constructor that throws, so the model is freed here.
    if (ctx == nullptr) {
        llama_model_free(model);
        throw std::runtime_error("LlamaInternal: failed to create a context for " + path);
    }
    embeddings_per_input = llama_model_n_embd(model);
    batch = std::make_unique<ko::llama::Batch>(std::max(kept_tokens, 1));
}

// The context refers to the model and must be freed before it.
LlamaInternal::~LlamaInternal() {
    batch.reset();
    llama_free(ctx);
    llama_model_free(model);
}

// Text k fills the `width` floats from out[k * width]. If a text fails, the slots of the earlier
// ones are already written.
void LlamaInternal::compute_embeddings(const std::vector<std::string>& inputs, std::span<float> out) {
    const auto width = static_cast<std::size_t>(embeddings_per_input);
    // Three texts at a width of 384 need exactly 1152 floats.
    if (out.size() != width * inputs.size())
        throw std::invalid_argument("Output buffer size should match the number of embeddings");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        float* slot = out.data() + k * width;
        tokens = ko::llama::tokenize_head(vocab, inputs[k], static_cast<std::size_t>(kept_tokens), true, false);
        if (tokens.empty()) {
            // A text without tokens gets a zero vector, which keeps the later texts in their own
            // slots.
            std::fill(slot, slot + width, 0.0f);
            continue;
        }
        batch->clear();
        // Every token asks for output, so that the last one can be read by its index when the
        // model does not pool.
        for (std::size_t i = 0; i < tokens.size(); ++i)
            batch->add(tokens[i], static_cast<llama_pos>(i), true);
        // Positions restart at 0 for each text; without the clearing, the previous text would
        // still be in the context and influence this one.
        llama_memory_clear(llama_get_memory(ctx), false);
        const int32_t code = llama_decode(ctx, batch->get());
        // The count is taken before the batch is cleared, because the index of the last token is
        // needed below.
        const int32_t n = batch->size();
        batch->clear();
        if (code != 0)
            throw std::runtime_error("LlamaInternal: failed to decode text " + std::to_string(k) + ", return code " +
                                     std::to_string(code));
        // A pooling model gives one vector for the sequence; otherwise each
        // token has its own, and the last one is taken.
        const float* e = llama_get_embeddings_seq(ctx, 0);
        if (e == nullptr) e = llama_get_embeddings_ith(ctx, n - 1);
        if (e == nullptr)
            throw std::runtime_error("LlamaInternal: failed to get embeddings for token " + std::to_string(n - 1) +
                                     " of text " + std::to_string(k));
        // This also moves the values out of the context's own buffer before the next decode
        // overwrites it.
        llama_embd_normalize(e, slot, embeddings_per_input);
    }
}

// ---- the model ----------------------------------------------------------------------------------

LlamaEmbedding::LlamaEmbedding(std::string_view model_id, int max_tokens_per_input_, int text_count)
    : max_tokens_per_input(token_limit(max_tokens_per_input_)), gguf_model_id(model_id) {
    internal.build(gguf_model_id, max_tokens_per_input);
    dims.text_count = text_count;
}

// The result is resized only after all texts succeeded, so an exception leaves it unchanged.
void LlamaEmbedding::predict_prechecked(const input_data& record, output::Output& result) {
    const auto n = record.text.size() * static_cast<std::size_t>(internal->embeddings_per_input);
    std::vector<float> values(n, 0.0f);
    internal->compute_embeddings(record.text, values);
    auto* out = result.mutable_embeddings();
    out->Resize(static_cast<int>(n), 0.0f);
    std::copy(values.begin(), values.end(), out->begin());
}

void LlamaEmbedding::deserialize_hooks() { internal.build(gguf_model_id, token_limit(max_tokens_per_input)); }

void LlamaEmbedding::persist_loaded() const { refuse_stored_limit(max_tokens_per_input); }

// ---- the preprocessor ---------------------------------------------------------------------------

LlamaPreprocessor::LlamaPreprocessor(std::string_view model_id, int max_tokens_per_input_, int text_count,
                                     int numeric_count)
    : max_tokens_per_input(token_limit(max_tokens_per_input_)), gguf_model_id(model_id) {
    // A bad count is refused before the costly model load.
    if (numeric_count < 0)
        throw std::invalid_argument("numeric_count must not be negative, got " + std::to_string(numeric_count));
    const LlamaInternal& engine = internal.build(gguf_model_id, max_tokens_per_input);
    input_dims.text_count = text_count;
    // The width is known only once the model is loaded. With 5 numeric fields, 2 texts and a width
    // of 384, the output has 5 + 2 * 384 = 773.
    output_dims.numeric_count = numeric_count + text_count * engine.embeddings_per_input;
}

// The vectors go into a separate buffer first, so a failing text adds nothing to record.numeric.
// The texts stay in the record.
void LlamaPreprocessor::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    const auto a = record.text.size() * static_cast<std::size_t>(internal->embeddings_per_input);
    std::vector<float> values(a, 0.0f);
    internal->compute_embeddings(record.text, values);
    record.numeric.insert(record.numeric.end(), values.begin(), values.end());
}

void LlamaPreprocessor::learn_one(input_data& record) { transform_one(record); }

record_shape LlamaPreprocessor::output_shape(const record_shape& in) const {
    record_shape out = in;
    // Before the engine is built the width counts as 0, and the numeric count comes back
    // unchanged.
    const std::size_t width = internal ? static_cast<std::size_t>(internal->embeddings_per_input) : 0;
    out.numeric = in.numeric + in.text * width;
    return out;
}

void LlamaPreprocessor::deserialize_hooks() { internal.build(gguf_model_id, token_limit(max_tokens_per_input)); }

void LlamaPreprocessor::persist_loaded() const { refuse_stored_limit(max_tokens_per_input); }
