#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/model.hpp"
#include "preprocess/LlamaCpp/engine_slot.hpp"
#include "preprocess/image_header.hpp"
#include "preprocess/preprocessor.hpp"

struct mtmd_context;

// Image vectors from a CLIP image encoder (a multimodal projector file read
// by llama.cpp's mtmd library).
//
// The vector of an image is the first P floats of the projector's output,
// P being the number of image positions the projector reports (576 for the
// usual 336-pixel encoders with 14-pixel patches) - not P rows of the
// projection width. The preprocessor's record layout reserves exactly 576
// values per image field (named i_0 to i_575), which relies on this.
class ClipEmbeddingInternal {
public:
    // Throws std::runtime_error "Failed to load CLIP model: <path>".
    explicit ClipEmbeddingInternal(std::string_view model_id);
    ~ClipEmbeddingInternal();
    ClipEmbeddingInternal(const ClipEmbeddingInternal&) = delete;
    ClipEmbeddingInternal& operator=(const ClipEmbeddingInternal&) = delete;

    // The vector of one encoded image whose header the engine's decoder
    // checked (preprocess/image_decoder.hpp) as `header`; it is decoded
    // without the Python interpreter lock. Throws std::runtime_error "Failed
    // to process image" for a body that does not decode or an image the
    // encoder cannot encode.
    std::vector<float> get_embeddings(const std::string& bytes, const ko::images::Header& header);

    std::string model_id;

private:
    mtmd_context* ctx = nullptr;
};

// Writes the vector of the record's first image to `embeddings`. Learns
// nothing.
class ClipEmbedding : public ko::Persisted<ClipEmbedding, Model> {
public:
    // Sets it apart from LlamaText, whose stored members have the same types.
    static constexpr std::uint32_t persist_type_tag = 1;

    // For the loader: no engine until deserialize_hooks().
    ClipEmbedding() = default;
    explicit ClipEmbedding(std::string_view model_id);

    // std::runtime_error "No image data provided" for a record without images;
    // for its first image, "Failed to process image" for bytes the decoder
    // does not read (then ": " and the decoder's reason), and std::invalid_argument past the decoder's limits,
    // before decoding.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data&) override {}
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(ClipEmbedding, &ClipEmbedding::gguf_model_id, &ClipEmbedding::dims);

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<ClipEmbeddingInternal, std::string> internal;
};

// Appends one 576-value vector per image field to the record's numeric
// values, in field order, after the record's own.
class ClipEmbeddingPreprocessor : public ko::Persisted<ClipEmbeddingPreprocessor, PreProcessor> {
public:
    static constexpr std::uint32_t persist_type_tag = 1;
    // Values per image field of the record layout.
    static constexpr int32_t kValuesPerImage = 576;

    // For the loader: no engine until deserialize_hooks().
    ClipEmbeddingPreprocessor() = default;
    explicit ClipEmbeddingPreprocessor(std::string_view model_id);

    // std::runtime_error "No image data provided" for a record without
    // images, and a std::runtime_error naming both widths when the projector
    // gives other than 576 values; "Failed to process image" and the
    // decoder's limits as ClipEmbedding, for all the record's images before
    // any is decoded. The record is then left as it was.
    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    record_shape output_shape(const record_shape& in) const override;
    void deserialize_hooks() override;

    KO_PERSIST_CLASS(ClipEmbeddingPreprocessor, &ClipEmbeddingPreprocessor::gguf_model_id,
                     &ClipEmbeddingPreprocessor::input_dims, &ClipEmbeddingPreprocessor::output_dims);

private:
    std::string gguf_model_id;
    ko::llama::EngineSlot<ClipEmbeddingInternal, std::string> internal;
};
