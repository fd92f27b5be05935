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
    static std::unique_ptr<Model> build_text(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_clip_embedding(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_embedding(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"LlamaText", config::ModelConfig::kLlamaTextConfig, &build_text},
        {"ClipEmbedding", config::ModelConfig::kClipEmbeddingConfig, &build_clip_embedding},
        {"LLAMAEmbedding", config::ModelConfig::kLlamaEmbeddingConfig, &build_embedding},
    };
    static std::unique_ptr<PreProcessor> build_text_preprocess(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_clip_preprocessor(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_embedding_preprocessor(ko::factory::PreProcessorRequest& request);
    static constexpr ko::factory::PreProcessorRow preprocessor_rows[] = {
        {"LlamaTextPreprocess", &build_text_preprocess},
        {"ClipEmbeddingPreprocessor", &build_clip_preprocessor},
        {"LlamaCpp", &build_embedding_preprocessor},
    };
};

}  // namespace ko::families
