#include "preprocess/LlamaCpp/family.hpp"

#include <string>

#include "common/diagnostics.hpp"
#include "common/kolvane_config.hpp"

namespace {

// The configured text-model id, or, when it is empty, the process-wide default
// (announced on standard error as "No model specified for <owner>, using
// default <id>"). Reading the default may throw ConfigError.
std::string text_model_or_default(const std::string& configured, std::string_view owner) {
    if (!configured.empty()) return configured;
    const std::string& fallback = KolvaneConfig::get_instance().default_bert_model;
    ko::diag::line(ko::diag::Channel::err,
                   "No model specified for " + std::string(owner) + ", using default " + fallback);
    return fallback;
}

}  // namespace

using ko::families::llama;

std::unique_ptr<Model> llama::build_embedding(const ko::factory::ModelNode& node) {
    const config::LLAMAEmbeddingModelConfig& c = node.settings().llama_embedding_config();
    const std::string model_id = text_model_or_default(c.gguf_model_id(), "LLAMAEmbedding");
    return std::make_unique<LlamaEmbedding>(model_id, c.max_tokens_per_input(), node.T);
}

// No default model is put in place of an empty id.
std::unique_ptr<Model> llama::build_text(const ko::factory::ModelNode& node) {
    return std::make_unique<LlamaText>(node.settings().llama_text_config().gguf_model_id());
}

std::unique_ptr<Model> llama::build_clip_embedding(const ko::factory::ModelNode& node) {
    return std::make_unique<ClipEmbedding>(node.settings().clip_embedding_config().gguf_model_id());
}

std::unique_ptr<PreProcessor> llama::build_text_preprocess(ko::factory::PreProcessorRequest& r) {
    return std::make_unique<LlamaTextPreprocess>(r.settings.gguf_model_id());
}

// The projector's vector is 576 values wide per image field (see
// ClipEmbeddingInternal); a projector of another width is refused at the
// first record.
std::unique_ptr<PreProcessor> llama::build_clip_preprocessor(ko::factory::PreProcessorRequest& r) {
    r.widen_per_image_field(ClipEmbeddingPreprocessor::kValuesPerImage);
    return std::make_unique<ClipEmbeddingPreprocessor>(r.settings.gguf_model_id());
}

// 384 values per text field, the width of the usual sentence-embedding
// models; a model of another width does not fit the child and is refused when
// the two are joined.
std::unique_ptr<PreProcessor> llama::build_embedding_preprocessor(ko::factory::PreProcessorRequest& r) {
    r.widen_per_text_field(384);
    const std::string model_id = text_model_or_default(r.settings.gguf_model_id(), "PreProcessor.LlamaCpp");
    return std::make_unique<LlamaPreprocessor>(model_id, r.settings.max_tokens_per_input(), r.text_count(),
                                               r.numeric_count);
}
