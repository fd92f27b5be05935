// The llama.cpp engines over tiny random-weight models: text embeddings,
// greedy generation and CLIP image vectors, their owners in the model tree,
// the backend count, and what loading and copying rebuild.
#if KOLVANE_WITH_LLAMA

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "captured_lines.hpp"
#include "catalogue/model_factory.hpp"
#include "common/persist/persist.hpp"
#include "llama_models.hpp"
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"
#include "stb_image_write.h"

namespace {

[[maybe_unused]] const auto* const kModels =
    ::testing::AddGlobalTestEnvironment(new ko::testing::LlamaModelsEnvironment);

using ko::testing::llama_data_dir;

input_data texts(std::vector<std::string> t, std::vector<float> numeric = {}) {
    input_data r;
    r.text = std::move(t);
    r.numeric = std::move(numeric);
    return r;
}

std::vector<float> embeddings(Model& m, const input_data& r) {
    output::Output out;
    m.predict_one(r, out);
    return {out.embeddings().begin(), out.embeddings().end()};
}

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

std::string generated(Model& m, const input_data& r) {
    output::Output out;
    m.predict_one(r, out);
    return out.has_text_output() ? out.text_output() : "<unset>";
}

// A text of about n tokens: characters the tiny vocabulary has no piece for
// become one byte token each.
std::string byte_tokens(std::size_t n) { return std::string(n, '~'); }

// ---- text embeddings ----------------------------------------------------------------------------

TEST(LlamaEmbedding, UnitVectorsPerTextFieldInOrder) {
    for (const char* model : {"tiny.gguf", "tiny-mean.gguf"}) {
        SCOPED_TRACE(model);
        LlamaEmbedding m(model, 0, -1);  // any number of text fields
        ASSERT_EQ(m.engine()->embeddings_per_input, 384);
        EXPECT_EQ(m.max_tokens_per_input, 512);
        const auto both = embeddings(m, texts({"red cat", "the dog sat"}));
        ASSERT_EQ(both.size(), 768u);
        const auto first = embeddings(m, texts({"red cat"}));
        const auto second = embeddings(m, texts({"the dog sat"}));
        EXPECT_EQ(slice(both, 0, 384), first);
        EXPECT_EQ(slice(both, 384, 384), second);
        EXPECT_NEAR(norm(first), 1.0, 1e-5);
        EXPECT_NEAR(norm(second), 1.0, 1e-5);
        EXPECT_NE(first, second);
        // Nothing of an earlier text or record reaches a later one.
        auto twice = first;
        twice.insert(twice.end(), first.begin(), first.end());
        EXPECT_EQ(embeddings(m, texts({"red cat", "red cat"})), twice);
        EXPECT_EQ(embeddings(m, texts({"red cat"})), first);
        // No text fields, no values.
        EXPECT_TRUE(embeddings(m, texts({})).empty());
    }
}

TEST(LlamaEmbedding, ATextKeepsItsFirstTokensOnly) {
    // The tiny vocabulary reads "red cat" as <s> and 8 one-character tokens.
    LlamaEmbedding limited("tiny.gguf", 9, 1);
    LlamaEmbedding full("tiny.gguf", 0, 1);
    EXPECT_EQ(embeddings(limited, texts({"red cat and dog"})), embeddings(limited, texts({"red cat"})));
    EXPECT_EQ(embeddings(limited, texts({"red cat"})), embeddings(full, texts({"red cat"})));
    EXPECT_NE(embeddings(full, texts({"red cat and dog"})), embeddings(full, texts({"red cat"})));
    // Far more than the model was trained for: the context is capped, the
    // text cut to fit it.
    LlamaEmbedding huge("small.gguf", 1 << 20, 1);
    EXPECT_EQ(embeddings(huge, texts({byte_tokens(3000)})).size(), 32u);
}

TEST(LlamaEmbedding, SettingsAndFailures) {
    EXPECT_THROW(LlamaEmbedding("tiny.gguf", -1, 1), std::invalid_argument);
    EXPECT_THROW(LlamaPreprocessor("tiny.gguf", -5, 1), std::invalid_argument);
    const int users = ko::llama::BackendUse::users();
    try {
        LlamaEmbedding("absent.gguf", 0, 1);
        FAIL() << "loaded a missing model";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "LlamaInternal: failed to load model from " + llama_data_dir() +
                                             "/models/absent.gguf");
    }
    try {
        LlamaText text("absent.gguf");
        FAIL() << "loaded a missing model";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load model: " + llama_data_dir() + "/models/absent.gguf");
    }
    // A failed load gives its backend use back.
    EXPECT_EQ(ko::llama::BackendUse::users(), users);
    // The shape: text fields as configured, anything else.
    LlamaEmbedding m("small.gguf", 0, 2);
    EXPECT_THROW(m.predict_one(texts({"a"}), *std::make_unique<output::Output>()), std::invalid_argument);
    EXPECT_EQ(embeddings(m, texts({"a", "b"}, {1, 2, 3})).size(), 64u);
}

// Settings that would size the engine past any model, and model ids that are
// not a file name in the models folder, are refused before anything loads.
TEST(LlamaEmbedding, LimitsAndModelIdsAreRefusedBeforeLoading) {
    for (int limit : {LlamaInternal::kMaxTokensPerInput + 1, std::numeric_limits<int>::max()}) {
        EXPECT_THROW(LlamaEmbedding("tiny.gguf", limit, 1), std::invalid_argument) << limit;
        EXPECT_THROW(LlamaPreprocessor("tiny.gguf", limit, 1), std::invalid_argument) << limit;
    }
    const std::string ids[] = {"../../etc/hostname", "..", ".", "models/tiny.gguf", "/tmp/tiny.gguf",
                               "sub\\tiny.gguf", std::string("tiny.gguf\0/../x", 15)};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        try {
            LlamaEmbedding m(id, 0, 1);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("gguf_model_id must name a file in the models folder", 0), 0u)
                << e.what();
        }
        EXPECT_THROW(LlamaPreprocessor(id, 0, 1), std::invalid_argument);
        EXPECT_THROW(LlamaText{id}, std::invalid_argument);
        EXPECT_THROW(LlamaTextPreprocess{id}, std::invalid_argument);
        EXPECT_THROW(ClipEmbedding{id}, std::invalid_argument);
        EXPECT_THROW(ClipEmbeddingPreprocessor{id}, std::invalid_argument);
    }
}

// Only a head of a text is tokenised, and the tokens kept are those the whole
// text begins with: a head ends well past them, on a character boundary.
TEST(LlamaTokens, AHeadGivesTheWholeTextsFirstTokens) {
    ko::llama::BackendUse backend;
    const std::string path = llama_data_dir() + "/models/tiny.gguf";
    std::unique_ptr<llama_model, void (*)(llama_model*)> model(
        llama_model_load_from_file(path.c_str(), llama_model_default_params()), llama_model_free);
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    std::string words, accents = "a", spaces;
    for (int i = 0; i < 3000; ++i) words += "red cat sat on the mat and ";
    for (int i = 0; i < 20000; ++i) accents += "\xc3\xa9";  // U+00E9: two byte tokens
    spaces.assign(100000, ' ');
    for (const std::string* text : {&words, &accents, &spaces}) {
        const std::vector<llama_token> whole = ko::llama::tokenize(vocab, *text, true, false);
        for (std::size_t keep : {0u, 1u, 9u, 64u, 512u, 4096u}) {
            SCOPED_TRACE(std::to_string(text->size()) + " bytes, keeping " + std::to_string(keep));
            const std::vector<llama_token> head = ko::llama::tokenize_head(vocab, *text, keep, true, false);
            const std::size_t expected = std::min(keep, whole.size());
            ASSERT_EQ(head.size(), expected);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
        }
    }
    // A short text is tokenised whole.
    EXPECT_EQ(ko::llama::tokenize_head(vocab, "red cat", 512, true, false),
              ko::llama::tokenize(vocab, "red cat", true, false));
}

TEST(LlamaEmbedding, BackendIsInitialisedOnceAndFreedWithTheLastEngine) {
    ASSERT_EQ(ko::llama::BackendUse::users(), 0) << "an engine outlived its test";
    {
        auto a = std::make_unique<LlamaEmbedding>("small.gguf", 0, 1);
        EXPECT_EQ(ko::llama::BackendUse::users(), 1);
        auto b = std::make_unique<LlamaText>("tiny-eos.gguf");
        EXPECT_EQ(ko::llama::BackendUse::users(), 2);
        std::unique_ptr<Model> c(a->clone());
        EXPECT_EQ(ko::llama::BackendUse::users(), 3);
        a.reset();
        b.reset();
        EXPECT_EQ(ko::llama::BackendUse::users(), 1);
        // The survivor still works on the backend the others shared.
        EXPECT_EQ(embeddings(*c, texts({"red"})).size(), 32u);
    }
    EXPECT_EQ(ko::llama::BackendUse::users(), 0);
    // A later engine brings the backend up again.
    LlamaEmbedding again("small.gguf", 0, 1);
    EXPECT_EQ(ko::llama::BackendUse::users(), 1);
    EXPECT_NEAR(norm(embeddings(again, texts({"red"}))), 1.0, 1e-5);
}

TEST(LlamaEmbedding, CopiesAndLoadedModelsRebuildTheEngine) {
    LlamaEmbedding m("tiny-mean.gguf", 7, 1);
    const auto r = texts({"green dog on the mat"});
    const auto expected = embeddings(m, r);
    std::unique_ptr<Model> copy(m.clone());
    auto loaded = Model::deserialize(m.serialize());
    for (Model* other : {copy.get(), loaded.get()}) {
        EXPECT_TRUE(*other == m);
        EXPECT_EQ(embeddings(*other, r), expected);
        EXPECT_EQ(other->get_dimensions(), m.get_dimensions());
    }
    EXPECT_EQ(dynamic_cast<LlamaEmbedding&>(*loaded).max_tokens_per_input, 7);
    EXPECT_FALSE(m == LlamaEmbedding("tiny-mean.gguf", 8, 1));
    EXPECT_FALSE(m == LlamaEmbedding("tiny.gguf", 7, 1));
    EXPECT_FALSE(m == static_cast<const Model&>(LlamaText("tiny-eos.gguf")));
}

TEST(LlamaPreprocessor, AppendsOneVectorPerTextField) {
    LlamaPreprocessor p("tiny.gguf", 0, 2, 3);
    EXPECT_EQ(p.get_output_dimensions().numeric_count, 3 + 2 * 384);
    input_data r = texts({"red", "blue cat"}, {1.5f, -2.0f, 3.0f});
    const input_data before = r;
    p.transform_one(r);
    ASSERT_EQ(r.numeric.size(), 3u + 768u);
    EXPECT_EQ(slice(r.numeric, 0, 3), before.numeric);
    LlamaEmbedding m("tiny.gguf", 0, 2);
    EXPECT_EQ(slice(r.numeric, 3, 768), embeddings(m, before));
    EXPECT_EQ(r.text, before.text);
    EXPECT_EQ(p.output_shape(record_shape::of(before)).numeric, r.numeric.size());
    // learn_one does what transform_one does.
    input_data learned = before;
    p.learn_one(learned);
    EXPECT_EQ(learned.numeric, r.numeric);
    // A record with the wrong number of text fields changes nothing.
    input_data wrong = texts({"red"}, {1.0f});
    EXPECT_THROW(p.transform_one(wrong), std::invalid_argument);
    EXPECT_EQ(wrong.numeric.size(), 1u);
}

// ---- text generation ----------------------------------------------------------------------------

TEST(LlamaText, GreedyGenerationIsAFunctionOfTheText) {
    LlamaText m("small.gguf");
    // A 505-token prompt leaves room for 7 tokens.
    const std::string prompt = byte_tokens(504);
    const std::string once = generated(m, texts({prompt}));
    EXPECT_FALSE(once.empty());
    const std::string other = "red " + byte_tokens(500);
    EXPECT_EQ(generated(m, texts({other})), generated(m, texts({other})));
    EXPECT_EQ(generated(m, texts({prompt})), once);
    // The last text field is reported.
    EXPECT_EQ(generated(m, texts({"blue", prompt})), once);
    // No text fields: text_output is left unset.
    EXPECT_EQ(generated(m, texts({})), "<unset>");
    // 512 tokens and more leave no room; so does a prompt cut to 512.
    EXPECT_EQ(generated(m, texts({byte_tokens(511)})), "");
    EXPECT_EQ(generated(m, texts({byte_tokens(5000)})), "");
}

TEST(LlamaText, StopsAtTheEndToken) {
    LlamaText m("tiny-eos.gguf");
    EXPECT_EQ(generated(m, texts({"red cat"})), "");
    LlamaTextPreprocess p("tiny-eos.gguf");
    input_data r = texts({"a", "b", "c"}, {1.0f});
    p.transform_one(r);
    EXPECT_EQ(r.text, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
}

TEST(LlamaTextPreprocess, ReplacesEachTextByItsContinuation) {
    LlamaTextPreprocess p("small.gguf");
    LlamaText m("small.gguf");
    const std::string a = byte_tokens(504), b = "dog " + byte_tokens(500);
    input_data r = texts({a, b}, {4.0f});
    p.learn_one(r);
    ASSERT_EQ(r.text.size(), 2u);
    EXPECT_EQ(r.text[0], generated(m, texts({a})));
    EXPECT_EQ(r.text[1], generated(m, texts({b})));
    EXPECT_EQ(r.numeric, std::vector<float>{4.0f});
}

TEST(LlamaText, CopiesAndLoadedModelsGenerateAlike) {
    LlamaText m("small.gguf");
    const auto r = texts({"cat " + byte_tokens(500)});
    const std::string expected = generated(m, r);
    std::unique_ptr<Model> copy(m.clone());
    auto loaded = Model::deserialize(m.serialize());
    for (Model* other : {copy.get(), loaded.get()}) {
        EXPECT_TRUE(*other == m);
        EXPECT_EQ(generated(*other, r), expected);
    }
    LlamaTextPreprocess p("small.gguf");
    auto p_loaded = PreProcessor::deserialize(p.serialize());
    EXPECT_TRUE(*p_loaded == p);
    EXPECT_FALSE(m == static_cast<const Model&>(LlamaText("tiny-eos.gguf")));
}

// ---- CLIP image vectors -------------------------------------------------------------------------

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h, int seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w * h * 3));
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<unsigned char>(seed * 13 + 37 * k);
    std::string out;
    stbi_write_png_to_func(append, &out, w, h, 3, pixels.data(), w * 3);
    return out;
}

input_data images(std::vector<std::string> i, std::vector<float> numeric = {}) {
    input_data r;
    r.images = std::move(i);
    r.numeric = std::move(numeric);
    return r;
}

TEST(ClipEmbedding, TheFirstImagesVector) {
    ClipEmbedding m("tiny-clip.gguf");
    const auto one = embeddings(m, images({png(48, 48, 1)}));
    ASSERT_EQ(one.size(), 576u);
    EXPECT_EQ(embeddings(m, images({png(48, 48, 1), png(20, 30, 2)})), one);
    EXPECT_EQ(embeddings(m, images({png(48, 48, 1)})), one);
    EXPECT_NE(embeddings(m, images({png(48, 48, 2)})), one);
    // Another size is resized by the encoder.
    EXPECT_EQ(embeddings(m, images({png(31, 17, 3)})).size(), 576u);
    // The vector's length is the projector's image positions.
    ClipEmbedding smaller("tiny-clip-256.gguf");
    EXPECT_EQ(embeddings(smaller, images({png(48, 48, 1)})).size(), 256u);

    std::unique_ptr<Model> copy(m.clone());
    auto loaded = Model::deserialize(m.serialize());
    for (Model* other : {copy.get(), loaded.get()}) {
        EXPECT_TRUE(*other == m);
        EXPECT_EQ(embeddings(*other, images({png(48, 48, 1)})), one);
    }
    // Same stored member types, another class and id.
    LlamaText text("tiny-eos.gguf");
    EXPECT_FALSE(m == static_cast<const Model&>(text));
    EXPECT_NE(m.get_struct_pack_id(), text.get_struct_pack_id());
    auto as_text = Model::deserialize(text.serialize());
    EXPECT_NE(dynamic_cast<LlamaText*>(as_text.get()), nullptr);
}

// The encoder's library context is built on reused heap memory. Every small
// block freed just before holds the number of another token layout (2, one
// that counts three more positions than the encoder gives), so that a member
// the context left unset reads as that layout: the image is still encoded
// into its 576 positions, as on fresh memory.
TEST(ClipEmbedding, EncodesTheSameOnReusedMemory) {
    ClipEmbedding first("tiny-clip.gguf");
    const auto fresh = embeddings(first, images({png(48, 48, 1)}));
    ASSERT_EQ(fresh.size(), 576u);
    std::vector<void*> blocks;
    for (std::size_t size = 16; size <= 8192; size += 16)
        for (int i = 0; i < 12; ++i) {
            auto* block = static_cast<std::uint32_t*>(std::malloc(size));
            ASSERT_NE(block, nullptr);
            std::fill(block, block + size / sizeof(std::uint32_t), 2u);
            blocks.push_back(block);
        }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    ClipEmbedding m("tiny-clip.gguf");
    EXPECT_EQ(embeddings(m, images({png(48, 48, 1)})), fresh);
}

TEST(ClipEmbedding, Failures) {
    const std::string dir = llama_data_dir() + "/models/";
    for (const char* file : {"absent.gguf", "tiny.gguf"}) {
        try {
            ClipEmbedding m(file);
            FAIL() << "loaded " << file;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to load CLIP model: " + dir + file);
        }
    }
    ClipEmbedding m("tiny-clip.gguf");
    output::Output out;
    out.add_embeddings(5.0f);
    // A PIC whose body is cut short: a format the decoder does not read.
    const std::string pic = std::string("\x53\x80\xF6\x34", 4) + std::string(84, '\0') + "PICT" +
                            std::string("\0\x04\0\x04\0", 5);
    // Bytes the decoder does not read: its reason is in the exception, and
    // nothing is printed.
    const CapturedLines printed;
    const char* const not_read =
        "Failed to process image: not an image in a format read here (PNG, JPEG, BMP, GIF or 8-bit binary PNM)";
    for (const auto& [record, text] :
         {std::pair{images({}), "No image data provided"}, std::pair{images({""}), "Failed to process image"},
          std::pair{images({"not an image"}), not_read}, std::pair{images({pic}), not_read}}) {
        try {
            m.predict_one(record, out);
            ADD_FAILURE() << "took " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        EXPECT_EQ(out.embeddings_size(), 1);
    }
    EXPECT_EQ(printed.lines(), std::vector<std::string>{});
}

TEST(ClipEmbeddingPreprocessor, Appends576ValuesPerImageField) {
    ClipEmbeddingPreprocessor p("tiny-clip.gguf");
    ClipEmbedding m("tiny-clip.gguf");
    input_data r = images({png(48, 48, 1), png(40, 40, 5)}, {1.0f, 2.0f, 3.0f});
    const input_data before = r;
    p.transform_one(r);
    ASSERT_EQ(r.numeric.size(), 3u + 2 * 576u);
    EXPECT_EQ(slice(r.numeric, 0, 3), before.numeric);
    EXPECT_EQ(slice(r.numeric, 3, 576), embeddings(m, images({before.images[0]})));
    EXPECT_EQ(slice(r.numeric, 579, 576), embeddings(m, images({before.images[1]})));
    EXPECT_EQ(r.images, before.images);
    EXPECT_EQ(p.output_shape(record_shape::of(before)).numeric, r.numeric.size());

    // Another width than 576 does not fit the layout; the record stays as it was.
    ClipEmbeddingPreprocessor narrow("tiny-clip-256.gguf");
    input_data kept = before;
    EXPECT_THROW(narrow.transform_one(kept), std::runtime_error);
    EXPECT_EQ(kept.numeric, before.numeric);
    input_data none = images({}, {1.0f});
    EXPECT_THROW(p.learn_one(none), std::runtime_error);
    EXPECT_EQ(none.numeric, std::vector<float>{1.0f});
    // The pixels of all the record's images are bounded before any is decoded:
    // three BMPs of 4096 x 2048, which the decoder holds with 4 samples a pixel.
    const std::string bmp = "BM" + std::string(8, '\0') + std::string("\x36\0\0\0\x28\0\0\0\0\x10\0\0\0\x08\0\0\x01\0\x18\0", 20) +
                            std::string(24 + 64, '\0');
    input_data large = images({png(48, 48, 1), bmp, bmp, bmp}, {1.0f});
    try {
        p.transform_one(large);
        ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CLIP image encoder: the images of one record declare 100670208 values (pixels x channels), more "
                  "than the 33554432 a record may have");
    }
    EXPECT_EQ(large.numeric, std::vector<float>{1.0f});

    auto loaded = PreProcessor::deserialize(p.serialize());
    EXPECT_TRUE(*loaded == p);
    EXPECT_FALSE(*loaded == narrow);
}

}  // namespace

#endif  // KOLVANE_WITH_LLAMA
