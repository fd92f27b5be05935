/*
 * Turns encoded images into vectors with the mtmd image encoder, running on the CPU and without a
 * text model. Image headers are checked first; then each image is decoded to RGB pixels, wrapped
 * as a library bitmap, split into chunks and encoded, and the resulting floats are copied out.
 * ClipEmbedding does this for a record's first image and writes the vector to the result.
 * ClipEmbeddingPreprocessor does it for every image of the record and appends the vectors to the
 * numeric fields. Both build their engine from the stored model id, at construction and again
 * after loading.
 */
#include "preprocess/LlamaCpp/clip_embedding.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include <mtmd.h>

#include "common/engine_threads.hpp"
#include "common/library_steps.hpp"
#include "preprocess/LlamaCpp/llama_helpers.hpp"
#include "preprocess/image_decoder.hpp"
#include "python_host/unlocked_wait.hpp"

namespace {

const char* const kNoImage = "No image data provided";
const char* const kNotProcessed = "Failed to process image";
const char* const kWho = "CLIP image encoder";

// The encoder's images are decoded with 3 channels (RGB).
constexpr int kChannels = 3;

// "Failed to process image: " and the decoder's reason.
std::runtime_error not_processed(const std::string& reason) {
    return std::runtime_error(std::string(kNotProcessed) + ": " + reason);
}

// Owners of the library's objects for one image.
struct Bitmap {
    mtmd_bitmap* ptr = nullptr;
    ~Bitmap() { mtmd_bitmap_free(ptr); }
};
// Allocation may give null, so get_embeddings tests ptr before it passes the list on.
struct Chunks {
    mtmd_input_chunks* ptr = mtmd_input_chunks_init();
    ~Chunks() { mtmd_input_chunks_free(ptr); }
};

}  // namespace

// ---- the encoder --------------------------------------------------------------------------------

ClipEmbeddingInternal::ClipEmbeddingInternal(std::string_view model_id_) : model_id(model_id_) {
    const std::string path = ko::llama::model_path(model_id);
    // Both log hooks are set before the load, so that the messages of the load itself are dropped
    // too.
    llama_log_set(ko::llama::library_log, nullptr);
    mtmd_log_set(ko::llama::library_log, nullptr);
    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = false;
    params.print_timings = false;
    params.warmup = false;
    params.n_threads = ko::engine_threads();
    // No text model: only the image encoder is used.
    ctx = mtmd_init_from_file(path.c_str(), nullptr, params);
    // A file can load and still have no image encoder. The context is freed by hand because the
    // destructor does not run when a constructor throws; the null then leads to the same exception
    // as a failed load.
    if (ctx != nullptr && !mtmd_support_vision(ctx)) {
        mtmd_free(ctx);
        ctx = nullptr;
    }
    if (ctx == nullptr) throw std::runtime_error("Failed to load CLIP model: " + path);
}

ClipEmbeddingInternal::~ClipEmbeddingInternal() { mtmd_free(ctx); }

std::vector<float> ClipEmbeddingInternal::get_embeddings(const std::string& bytes,
                                                        const ko::images::Header& header) {
    ko::images::Pixels pixels;
    // Both guards live only inside the try block, so they are gone before the handler builds its
    // exception and before the encoder calls below.
    try {
        // Nothing inside touches a Python object.
        ko::python::UnlockedWait unlocked;
        const ko::library_step in_library;
        pixels = ko::images::decode(bytes, header, kChannels);
    } catch (const ko::images::undecodable& e) {
        throw not_processed(e.what());
    }
    Bitmap bitmap;
    // The library reads width x height x 3 bytes, which is why the decoder is asked for kChannels:
    // a 2 x 2 image must supply 12 bytes.
    bitmap.ptr = mtmd_bitmap_init(static_cast<uint32_t>(pixels.width), static_cast<uint32_t>(pixels.height),
                                  pixels.data.get());
    if (bitmap.ptr == nullptr) throw std::runtime_error(kNotProcessed);

    mtmd_input_part part{nullptr, bitmap.ptr};
    const mtmd_input_part* parts[] = {&part};
    Chunks chunks;
    if (chunks.ptr == nullptr || mtmd_tokenize_from_parts(ctx, chunks.ptr, parts, 1, false) != 0)
        throw std::runtime_error(kNotProcessed);
    const mtmd_input_chunk* image = nullptr;
    // Only the first image chunk is encoded. The chunk still belongs to `chunks`, which therefore
    // has to outlive the encoding.
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks.ptr); ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.ptr, i);
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
            image = chunk;
            break;
        }
    }
    if (image == nullptr || mtmd_encode_chunk(ctx, image) != 0) throw std::runtime_error(kNotProcessed);
    // The output buffer belongs to the context and is reused by the next encoding, so the caller
    // gets a copy.
    const float* embd = mtmd_get_output_embd(ctx);
    const auto positions = static_cast<std::ptrdiff_t>(mtmd_input_chunk_get_n_tokens(image));
    // No output is an empty vector here, not an exception. ClipEmbeddingPreprocessor refuses it by
    // its width check; ClipEmbedding returns zero embeddings.
    if (embd == nullptr || positions <= 0) return {};
    // The first `positions` floats (see the class comment).
    return std::vector<float>(embd, embd + positions);
}

namespace {

// The headers of `images`, checked as the decoder checks them (its limits
// raise std::invalid_argument) before any is decoded; bytes it does not
// read raise "Failed to process image: " and the decoder's reason. An empty
// image is no image at all: the exception alone
// says it is refused.
std::vector<ko::images::Header> checked_headers(std::span<const std::string> images) {
    // The whole span is scanned before any header is read, so an empty second image is reported
    // ahead of an unreadable first one.
    for (const std::string& bytes : images)
        if (bytes.empty()) throw std::runtime_error(kNotProcessed);
    try {
        return ko::images::inspect_record(images, kChannels, kWho);
    } catch (const ko::images::undecodable& e) {
        throw not_processed(e.what());
    }
}

// Images after the first are neither checked nor decoded. The emptiness test must come first,
// since first(1) needs at least one element.
std::vector<float> first_image_vector(ClipEmbeddingInternal& engine, const input_data& record) {
    if (record.images.empty()) throw std::runtime_error(kNoImage);
    const auto first = std::span<const std::string>(record.images).first(1);
    return engine.get_embeddings(first.front(), checked_headers(first).front());
}

}  // namespace

// ---- the model ----------------------------------------------------------------------------------

ClipEmbedding::ClipEmbedding(std::string_view model_id) : gguf_model_id(model_id) { internal.build(gguf_model_id); }

// The vector is complete before the result is touched, so a failed image leaves the result as it
// was. Resize and copy then replace earlier embeddings.
void ClipEmbedding::predict_prechecked(const input_data& record, output::Output& result) {
    const std::vector<float> values = first_image_vector(*internal, record);
    auto* out = result.mutable_embeddings();
    out->Resize(static_cast<int>(values.size()), 0.0f);
    std::copy(values.begin(), values.end(), out->begin());
}

void ClipEmbedding::deserialize_hooks() { internal.build(gguf_model_id); }

// ---- the preprocessor ---------------------------------------------------------------------------

ClipEmbeddingPreprocessor::ClipEmbeddingPreprocessor(std::string_view model_id) : gguf_model_id(model_id) {
    internal.build(gguf_model_id);
}

// Vectors are gathered in `appended` and joined to the record in one step at the end, so a failure
// at a later image leaves record.numeric unchanged. The images stay in the record.
void ClipEmbeddingPreprocessor::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    if (record.images.empty()) throw std::runtime_error(kNoImage);
    const auto headers = checked_headers(record.images);
    std::vector<float> appended;
    appended.reserve(record.images.size() * kValuesPerImage);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::vector<float> values = internal->get_embeddings(record.images[i], headers[i]);
        // Another width would make the record disagree with output_shape, which counts
        // kValuesPerImage for each image.
        if (values.size() != static_cast<std::size_t>(kValuesPerImage))
            throw std::runtime_error("ClipEmbeddingPreprocessor: the projector gives " + std::to_string(values.size()) +
                                     " values per image, the record layout has " + std::to_string(kValuesPerImage));
        appended.insert(appended.end(), values.begin(), values.end());
    }
    record.numeric.insert(record.numeric.end(), appended.begin(), appended.end());
}

// There is no state to learn; the record only has to reach the next stage in the same layout as in
// prediction.
void ClipEmbeddingPreprocessor::learn_one(input_data& record) { transform_one(record); }

// With 576 values per image, 4 numeric fields and 2 images give 4 + 2 * 576 = 1156 numeric fields.
// The image count stays, as transform_one keeps the images.
record_shape ClipEmbeddingPreprocessor::output_shape(const record_shape& in) const {
    record_shape out = in;
    out.numeric = in.numeric + in.images * static_cast<std::size_t>(kValuesPerImage);
    return out;
}

void ClipEmbeddingPreprocessor::deserialize_hooks() { internal.build(gguf_model_id); }
