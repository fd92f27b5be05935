// The contract checks (contract.hpp) over the llama.cpp and CLIP models.

#include "contract.hpp"

#if KOLVANE_WITH_LLAMA

#include "llama_models.hpp"
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"

namespace ko::testing {


// ---- the llama.cpp family -----------------------------------------------------------------------
// Over the tiny models of llama_models.hpp. Learning changes nothing; the
// stored state is the model id and the settings, the engine is rebuilt.

namespace samples {

// Shared by the four skip_damaged_buffers members below, so that the reason for leaving out those
// checks reads the same for every class here.
inline constexpr const char* kEngineStates =
    "a loaded state builds its engine from the model file it names; a damaged id fails there with the "
    "engine's own error, and every load reads a model file";

// The words repeat every five records, and i % 5 == 2 gives the empty string, so empty text is a
// regular part of the stream.
inline std::string llama_words(std::size_t i) {
    static const char* const words[] = {"red cat", "the dog sat on the mat", "", "blue", "a green mat and a cat"};
    return words[i % 5];
}

// Prompts that leave a few positions to generate: about 505 byte tokens.
inline std::string long_prompt(std::size_t i) { return llama_words(i) + std::string(500 + i % 5, '~'); }

// Sets just the text and numeric values; the label and the other fields keep the defaults of
// input_data.
inline input_data llama_record(std::vector<std::string> text, std::vector<float> numeric = {}) {
    input_data r;
    r.text = std::move(text);
    r.numeric = std::move(numeric);
    return r;
}

}  // namespace samples

template <>
struct Sample<LlamaEmbedding> {
    static constexpr std::string_view name = "LlamaEmbedding";
    static constexpr const char* variants[] = {"one text field, default limit", "two text fields, 3 tokens"};
    static std::unique_ptr<LlamaEmbedding> make(std::size_t variant) {
        (void)llama_data_dir();
        // The arguments after the file name are the token limit and the number of text fields; a
        // limit of 0 selects the default. The result of llama_data_dir() is dropped, so it is
        // called for its effect, and it has to run before the model is named by its bare file
        // name.
        return std::make_unique<LlamaEmbedding>("small.gguf", variant == 0 ? 0 : 3, variant == 0 ? 1 : 2);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        if (variant == 0) return samples::llama_record({samples::llama_words(i)});
        // Neighbouring words fill the two fields, so the empty string turns up in either place: in
        // the second at i = 1, in the first at i = 2. The numeric value shows how a record with
        // more than text is handled.
        return samples::llama_record({samples::llama_words(i), samples::llama_words(i + 1)}, {0.5f});
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Variant 0 expects one field and gets 2, variant 1 expects two and gets 3.
        return {{"one text field too many", samples::llama_record(std::vector<std::string>(variant + 2, "cat"))}};
    }
    static std::vector<BadState<LlamaEmbedding>> bad_states() {
        // A limit of 0 is a valid setting, used by variant 0, so the bad range starts at -1.
        return {{"a negative token limit", [](LlamaEmbedding& m) {
                     m.max_tokens_per_input = -1;
                     return m.serialize();
                 }}};
    }
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<LlamaPreprocessor> {
    static constexpr std::string_view name = "LlamaPreprocessor";
    static constexpr const char* variants[] = {"one text field after two numeric values",
                                               "two text fields, 3 tokens"};
    static std::unique_ptr<LlamaPreprocessor> make(std::size_t variant) {
        (void)llama_data_dir();
        // The last argument is the count of numeric values that precede the text and must match
        // the two that record() supplies. Variant 1 leaves it out, and its records have none.
        if (variant == 0) return std::make_unique<LlamaPreprocessor>("small.gguf", 0, 1, 2);
        return std::make_unique<LlamaPreprocessor>("small.gguf", 3, 2);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        if (variant == 0) return samples::llama_record({samples::llama_words(i)}, {1.0f, static_cast<float>(i)});
        // The offset of 2 pairs different words: at i = 0 the first field is empty and the second
        // is "red cat", at i = 2 the second is the empty one.
        return samples::llama_record({samples::llama_words(i + 2), samples::llama_words(i)});
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t) {
        // Both variants expect text, so one record serves for both. Its two numeric values are
        // what variant 0 asks for, which leaves the text as the missing part.
        return {{"no text field", samples::llama_record({}, {1.0f, 2.0f})}};
    }
    static std::vector<BadState<LlamaPreprocessor>> bad_states() {
        return {{"a negative token limit", [](LlamaPreprocessor& p) {
                     p.max_tokens_per_input = -7;
                     return p.serialize();
                 }}};
    }
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

// Shared by the two text generation classes, which are built from a file name alone. It has no
// refused() and no bad_states(); the skip constants stand in their place with the reason.
template <class T>
struct TextGeneration {
    static constexpr const char* variants[] = {"prompts near the position limit"};
    static std::unique_ptr<T> make(std::size_t) {
        (void)llama_data_dir();
        return std::make_unique<T>("small.gguf");
    }
    static input_data record(std::size_t, std::size_t i) {
        // The second prompt of a record is the first one of the next, so every prompt but the very
        // first is seen in both positions. At i = 0 they are 7 + 500 = 507 and 22 + 501 = 523
        // characters long.
        return samples::llama_record({samples::long_prompt(i), samples::long_prompt(i + 1)}, {1.0f});
    }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 3;
    static constexpr const char* skip_refused = "takes records of any shape";
    static constexpr const char* skip_bad_states = "every stored model id is a state it takes";
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<LlamaText> : TextGeneration<LlamaText> {
    static constexpr std::string_view name = "LlamaText";
};

template <>
struct Sample<LlamaTextPreprocess> : TextGeneration<LlamaTextPreprocess> {
    static constexpr std::string_view name = "LlamaTextPreprocess";
};

// The image counterpart of TextGeneration: construction from a file name, and skip constants
// instead of refusals and bad states.
template <class T>
struct ImageVectors {
    static constexpr const char* variants[] = {"one image field"};
    static std::unique_ptr<T> make(std::size_t) {
        (void)llama_data_dir();
        return std::make_unique<T>("tiny-clip.gguf");
    }
    static input_data record(std::size_t, std::size_t i) {
        input_data r;
        r.numeric = {static_cast<float>(i)};
        // The first dimension cycles through 2, 3 and 4 with i while the other stays 3, so
        // neighbouring records hold images of different sizes and shapes.
        r.images.push_back(samples::png_image(2 + static_cast<int>(i % 3), 3, 3, i));
        return r;
    }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 3;
    static constexpr const char* skip_refused = "takes records of any shape";
    static constexpr const char* skip_bad_states = "every stored model id is a state it takes";
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<ClipEmbedding> : ImageVectors<ClipEmbedding> {
    static constexpr std::string_view name = "ClipEmbedding";
};

template <>
struct Sample<ClipEmbeddingPreprocessor> : ImageVectors<ClipEmbeddingPreprocessor> {
    static constexpr std::string_view name = "ClipEmbeddingPreprocessor";
};

namespace {

KO_CONTRACT_CLASSES(Model, LlamaEmbedding, LlamaText, ClipEmbedding);
// Preprocessors are listed apart from the models because the first argument names the interface
// that the checks run against.
KO_CONTRACT_CLASSES(PreProcessor, LlamaPreprocessor, LlamaTextPreprocess, ClipEmbeddingPreprocessor);

}  // namespace
}  // namespace ko::testing

#endif  // KOLVANE_WITH_LLAMA
