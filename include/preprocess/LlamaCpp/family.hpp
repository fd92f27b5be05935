#pragma once

// The llama family as the catalogue sees it (common/family.hpp). Text and image models over
// llama.cpp and its CLIP encoder.

#include "common/family.hpp"
// The classes' headers see llama.cpp's: they are read only where the family is
// built (its own sources, and the catalogue of a build with KOLVANE_WITH_LLAMA).
#if KOLVANE_WITH_LLAMA
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"
#endif

namespace ko::families {

struct llama {
#if KOLVANE_WITH_LLAMA
    using model_classes = ko::persist::class_list<LlamaEmbedding, LlamaText, ClipEmbedding>;
    using preprocessor_classes =
        ko::persist::class_list<LlamaPreprocessor, LlamaTextPreprocess, ClipEmbeddingPreprocessor>;
#endif
    static constexpr std::string_view model_rows[] = {"LlamaText", "ClipEmbedding", "LLAMAEmbedding"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kLlamaTextConfig, config::ModelConfig::kClipEmbeddingConfig,
        config::ModelConfig::kLlamaEmbeddingConfig};
    static constexpr std::string_view preprocessor_rows[] = {
        "LlamaTextPreprocess", "ClipEmbeddingPreprocessor", "LlamaCpp"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
    static std::unique_ptr<PreProcessor> build_preprocessor(ko::factory::PreProcessorRequest& request);
};

}  // namespace ko::families
