// ONNXModel: shapes and outputs of real models, refusals, copies and stored
// images, and models fetched by name from a throwaway S3-compatible server.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/onnx/onnx.hpp"
#include "captured_lines.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "data_store/obj_store.hpp"
#include "onnx_models.hpp"
#include "output.pb.h"
#include "throwaway_moto.hpp"

namespace {

using ko::testing::onnx_model;

// Only the numeric part is filled; the other fields of the record keep their defaults. The vector
// is taken by value and moved in, so a braced list at the call site becomes the record's own
// storage.
input_data record(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

// A fresh Output for each call, so that has_score() and has_predicted_class() tell what this one
// prediction set and nothing left from an earlier one.
output::Output predict(ONNXModel& m, std::vector<float> values) {
    output::Output out;
    m.predict_one(record(std::move(values)), out);
    return out;
}

// The argument is a Python expression such as "linear(-1)", evaluated among the builders of
// onnx_models.hpp. fromModelData hands back a raw pointer that the caller owns, hence the
// wrapping.
std::unique_ptr<ONNXModel> from_bytes(const std::string& call) {
    return std::unique_ptr<ONNXModel>(ONNXModel::fromModelData(onnx_model(call)));
}

// Copied into a vector so that a single EXPECT_EQ compares both the length and the values.
std::vector<float> probabilities(const output::Output& out) {
    return {out.class_probabilities().begin(), out.class_probabilities().end()};
}

// A symbolic dimension counts as 1, and output_size adds up the element counts of the declared
// outputs. linear(-1) declares [N, 1] and gives 1; classifier() gives 1 label + 3 probabilities =
// 4; wide(3) gives three outputs of 1 x 2 = 6.
TEST(ONNXModel, ShapesAndOutputCountsComeFromTheDeclaredDimensions) {
    const struct {
        const char* call;
        std::vector<int64_t> input_shape;
        int32_t output_size;
        std::vector<std::string> outputs;
    } cases[] = {
        {"linear(-1)", {1, 4}, 1, {"y"}},
        {"linear(2)", {2, 4}, 2, {"y"}},
        {"classifier()", {1, 4}, 4, {"label", "probabilities"}},
        {"wide(1)", {1, 2}, 2, {"y0"}},
        {"wide(3)", {1, 2}, 6, {"y0", "y1", "y2"}},
        {"short_outputs()", {1, 4}, 4, {"y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto m = from_bytes(c.call);
        EXPECT_EQ(m->input_shape, c.input_shape);
        EXPECT_EQ(m->input_names, std::vector<std::string>{"x"});
        EXPECT_EQ(m->output_size, c.output_size);
        EXPECT_EQ(m->output_names, c.outputs);
        // The width is not announced through the dimensions, although input_shape knows it. A
        // record of the wrong width is instead refused when it arrives, as tested further down.
        EXPECT_EQ(m->get_dimensions().numeric_count, -1);
    }
}

TEST(ONNXModel, OneValueFillsTheScoreAlone) {
    auto m = from_bytes("linear(-1)");
    const output::Output out = predict(*m, {1.0f, 2.0f, 3.0f, 4.0f});
    ASSERT_TRUE(out.has_score());
    EXPECT_FLOAT_EQ(out.score(), 1.0f + 4.0f - 3.0f + 2.0f + 0.25f);
    EXPECT_EQ(out.class_probabilities_size(), 0);
    EXPECT_FALSE(out.has_predicted_class());

    // A batch of two rows declared [2, 1] counts T = 2: both values go to the list.
    auto two = from_bytes("linear(2)");
    // Eight values fill the [2, 4] input row by row. Row (1, 0, 0, 0) gives 1 + 0.25 = 1.25 and
    // row (0, 1, 0, 0) gives 2 + 0.25 = 2.25; the score is the last of them.
    const output::Output rows = predict(*two, {1, 0, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(probabilities(rows), (std::vector<float>{1.25f, 2.25f}));
    EXPECT_FLOAT_EQ(rows.score(), 2.25f);
}

// The input (1, 0, 0, 0) picks the first row of the weights as logits. Softmax then gives about
// 0.665, 0.245 and 0.090, which follow the label 0 in the list, since the label is the first
// declared output.
TEST(ONNXModel, LabelAndProbabilitiesGoToTheListAndTheLastProbabilityIsTheScore) {
    auto m = from_bytes("classifier()");
    const output::Output out = predict(*m, {1.0f, 0.0f, 0.0f, 0.0f});  // logits 1, 0, -1
    const double z = std::exp(1.0) + 1.0 + std::exp(-1.0);
    ASSERT_EQ(out.class_probabilities_size(), 4);
    EXPECT_EQ(out.class_probabilities(0), 0.0f);  // the label, argmax
    EXPECT_NEAR(out.class_probabilities(1), std::exp(1.0) / z, 1e-6);
    EXPECT_NEAR(out.class_probabilities(2), 1.0 / z, 1e-6);
    EXPECT_NEAR(out.class_probabilities(3), std::exp(-1.0) / z, 1e-6);
    // The score is the last value read, here the probability of class 2, and not the probability
    // of the class that the label names. The label stays a float in the list and predicted_class
    // is left unset.
    EXPECT_EQ(out.score(), out.class_probabilities(3));
    EXPECT_FALSE(out.has_predicted_class());

    const output::Output third = predict(*m, {-1.0f, 0.0f, 1.0f, 0.0f});  // logits -2, 0, 2
    EXPECT_EQ(third.class_probabilities(0), 2.0f);
}

// Each of the three outputs holds 2x = (2, -6). The list joins them in declared order, and the
// score is the final element of the last output.
TEST(ONNXModel, OutputsAreReadOutputAfterOutput) {
    auto m = from_bytes("wide(3)");  // [-1, 2] three times over an input of [-1, 2]
    const output::Output out = predict(*m, {1.0f, -3.0f});
    EXPECT_EQ(probabilities(out), (std::vector<float>{2, -6, 2, -6, 2, -6}));
    EXPECT_EQ(out.score(), -6.0f);
}

// double, int32, int64 and uint8 are converted to float, with the integer casts dropping the
// fraction (1.75 gives 1). bool, string and float16 outputs are not read: their entries count but
// arrive as 0, even where the cast value is not zero, as true for 1.75.
TEST(ONNXModel, OtherElementTypesArriveAsFloatsOrZero) {
    const std::vector<float> x = {1.75f, -2.5f, 200.0f, 0.0f};
    const struct {
        const char* kind;
        std::vector<float> expected;
    } cases[] = {
        {"double", {1.75f, -2.5f, 200.0f, 0.0f}},
        {"int32", {1.0f, -2.0f, 200.0f, 0.0f}},
        {"int64", {1.0f, -2.0f, 200.0f, 0.0f}},
        {"uint8", {1.0f, 254.0f, 200.0f, 0.0f}},
        {"bool", {0.0f, 0.0f, 0.0f, 0.0f}},
        {"string", {0.0f, 0.0f, 0.0f, 0.0f}},
        {"float16", {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Spells a Python call with a quoted argument, for instance typed('double').
        auto m = from_bytes(std::string("typed('") + c.kind + "')");
        const output::Output out = predict(*m, x);
        if (std::string(c.kind) == "uint8") {
            // A negative float cast to uint8 is the runtime's business; only the reading matters here.
            EXPECT_EQ(out.class_probabilities(0), 1.0f);
            EXPECT_EQ(out.class_probabilities(2), 200.0f);
        } else {
            EXPECT_EQ(probabilities(out), c.expected);
        }
        EXPECT_EQ(out.score(), out.class_probabilities(3));
    }
}

// The declared count of 4 decides when the score is set. (1, -2, 3, -4) yields two values, which
// are listed without a score; (1, 2, 3, 4) reaches the fourth value, which becomes the score.
TEST(ONNXModel, FewerValuesThanDeclaredLeaveTheScoreUnset) {
    auto m = from_bytes("short_outputs()");  // declares 4, holds the positive values
    const output::Output two = predict(*m, {1, -2, 3, -4});
    EXPECT_EQ(probabilities(two), (std::vector<float>{1, 3}));
    EXPECT_FALSE(two.has_score());
    const output::Output four = predict(*m, {1, 2, 3, 4});
    EXPECT_FLOAT_EQ(four.score(), 4.0f);
}

// Models with more than one input, or with an output that is no tensor, are refused with
// std::invalid_argument. That is a std::logic_error, so the std::runtime_error handler below would
// not catch it: the two kinds of refusal stay distinct.
TEST(ONNXModel, ModelsOutsideTheLimitsAreRefusedAtSetUp) {
    for (const char* call : {"two_inputs()", "sequence_output()"}) {
        SCOPED_TRACE(call);
        EXPECT_THROW(from_bytes(call), std::invalid_argument);
    }
    // Bytes the runtime refuses: its error class and text, as a std::runtime_error.
    const struct {
        const char* bytes;
        const char* error;
    } refused[] = {
        {"not a model", "ONNXModel: InvalidProtobuf: [ONNXRuntimeError] : 7 : INVALID_PROTOBUF : "},
        {"", "ONNXModel: InvalidArgument: [ONNXRuntimeError] : 2 : INVALID_ARGUMENT : No graph was found"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.bytes);
        try {
            ONNXModel::fromModelData(c.bytes);
            ADD_FAILURE() << "a model from bytes the runtime refuses";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            // The rest of the runtime's message may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

TEST(ONNXModel, RecordsOfAnotherWidthAreRefusedAndLearningChangesNothing) {
    auto m = from_bytes("linear(-1)");
    // The image taken before the refused and accepted calls is the reference that learn_one must
    // leave unchanged.
    const std::string before = m->serialize();
    for (std::vector<float> values : {std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4, 5},
                                      std::vector<float>{}}) {
        SCOPED_TRACE(values.size());
        output::Output out;
        EXPECT_THROW(m->predict_one(record(values), out), std::invalid_argument);
        EXPECT_THROW(m->learn_one(record(values)), std::invalid_argument);
        // Also where the values are read, whatever was checked before: the
        // input tensor is laid over the record's own values.
        EXPECT_THROW(m->predict_prechecked(record(values), out), std::invalid_argument);
        // One Output goes through both refused predictions, so this also shows that a refusal
        // comes before anything is scored.
        EXPECT_FALSE(out.has_score());
    }
    m->learn_one(record({1, 2, 3, 4}));
    EXPECT_EQ(m->serialize(), before);
    EXPECT_FLOAT_EQ(predict(*m, {1, 2, 3, 4}).score(), 4.25f);
}

TEST(ONNXModel, CopiesAndStoredImagesPredictAlike) {
    const std::string bytes = onnx_model("classifier()");
    auto m = std::unique_ptr<ONNXModel>(ONNXModel::fromModelData(bytes));
    const std::string image = m->serialize();
    EXPECT_NE(image.find(bytes), std::string::npos);  // the whole model file travels in the image

    std::unique_ptr<Model> loaded = Model::deserialize(image);
    std::unique_ptr<Model> copy(m->clone());
    auto twin = std::unique_ptr<ONNXModel>(ONNXModel::fromModelData(bytes));
    // Three ways to a second model: loaded from the image, cloned, and built again from the same
    // bytes. The loop borrows plain pointers; the unique_ptrs above keep ownership.
    for (Model* other : {loaded.get(), copy.get(), static_cast<Model*>(twin.get())}) {
        // Asked in both orders, so that a comparison holding from one side alone would fail.
        EXPECT_TRUE(*other == *m);
        EXPECT_TRUE(*m == *other);
        EXPECT_EQ(other->serialize(), image);
        output::Output a, b;
        m->predict_one(record({0.3f, -0.2f, 0.9f, 0.1f}), a);
        other->predict_one(record({0.3f, -0.2f, 0.9f, 0.1f}), b);
        // Compares the whole serialized message, so scores and probabilities must agree exactly
        // and not just within a tolerance.
        EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    }
    auto linear = from_bytes("linear(-1)");
    EXPECT_FALSE(*linear == *m);
}

// ---- models named by store key -------------------------------------------------------

class ONNXModelFromTheStore : public ::testing::Test {
protected:
    // Runs once before the tests of this fixture, which share the server, the environment and the
    // two stored models. A model is asked for by name alone, so the address and keys of the store
    // have to reach it through the environment.
    static void SetUpTestSuite() {
        server_ = new ThrowawayMoto();
        // KolvaneConfig needs every variable; only the store's matter here.
        for (const char* name : {"KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST", "KOLVANE_DATA_DIR",
                                 "KOLVANE_DEFAULT_BERT_MODEL", "PROTOBUF_INC_DIR", "GCLOUD_INC_DIR"})
            setenv(name, "unused", 1);
        setenv("RISINGWAVE_DSN", "postgresql://root@localhost:4566/dev", 1);
        setenv("POSTGRES_DSN", "postgresql://kolvane@localhost:5432/kolvane", 1);
        // setenv copies the text, so these pointers need to stay valid for the call alone.
        setenv("S3_ENDPOINT", server_->endpoint().c_str(), 1);
        setenv("S3_USE_SSL", "false", 1);
        setenv("S3_ACCESS_KEY_ID", server_->access_key().c_str(), 1);
        setenv("S3_SECRET_ACCESS_KEY", server_->secret_key().c_str(), 1);

        ObjectStoreConfig config{server_->access_key(), server_->secret_key(), server_->endpoint(), false};
        ObjectStore store(config);
        ASSERT_TRUE(store.create_bucket("model-store", true).ok());
        // The key is "onnx/" followed by the name that fromModelName is given: "linear" finds the
        // object onnx/linear in model-store.
        put(store, "onnx/linear", onnx_model("linear(-1)"));
        put(store, "onnx/classifier", onnx_model("classifier()"));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // put_object reads from a stream and is told the size separately, so the two must describe the
    // same bytes.
    static void put(const ObjectStore& store, const std::string& name, const std::string& bytes) {
        std::istringstream in(bytes);
        ASSERT_TRUE(store.put_object("model-store", name, in, static_cast<long>(bytes.size())).ok());
    }
    static inline ThrowawayMoto* server_ = nullptr;
};

// A model built by name keeps the name and no model bytes, and that decides its image and its
// equality.
TEST_F(ONNXModelFromTheStore, ANamedModelIsFetchedAndPredicts) {
    auto m = std::unique_ptr<ONNXModel>(ONNXModel::fromModelName("linear"));
    EXPECT_EQ(m->model_save_name, "linear");
    EXPECT_TRUE(m->model_data.empty());
    EXPECT_FLOAT_EQ(predict(*m, {1, 2, 3, 4}).score(), 4.25f);

    // The image holds the name only; loading and cloning fetch the model again.
    const std::string image = m->serialize();
    // Far too short to contain the model, so a loaded copy needs the store to be reachable when it
    // is loaded.
    EXPECT_LT(image.size(), 40u);
    std::vector<std::unique_ptr<Model>> others;
    others.push_back(Model::deserialize(image));
    others.push_back(std::unique_ptr<Model>(m->clone()));
    for (const auto& other : others) {
        EXPECT_TRUE(*other == *m);
        output::Output out;
        other->predict_one(record({1, 2, 3, 4}), out);
        EXPECT_FLOAT_EQ(out.score(), 4.25f);
    }
    // The same model from bytes is another model.
    auto from_data = from_bytes("linear(-1)");
    // Equality looks at where the model came from as well as at what it computes: these two
    // predict alike and are still unequal, in both orders.
    EXPECT_FALSE(*from_data == *m);
    EXPECT_FALSE(*m == *from_data);
    EXPECT_FALSE(*std::unique_ptr<ONNXModel>(ONNXModel::fromModelName("classifier")) == *m);
}

// The layout has four numerical columns to match the model's input of width 4. The same
// configuration is then given without a namespace, which leaves neither model data nor a permitted
// name to build from.
TEST_F(ONNXModelFromTheStore, TheFactoryTakesTheNameWhenGivenANamespace) {
    const auto list = ko::testing::model_list(
        R"(model_configs { algorithm: "ONNX" onnx_config { model_save_name: "linear" } })");
    const auto input = ko::testing::layout(R"(numerical: ["a", "b", "c", "d"])");
    std::unique_ptr<Model> m = modelFromConfig("someone", list, input);
    output::Output out;
    m->predict_one(record({1, 2, 3, 4}), out);
    EXPECT_FLOAT_EQ(out.score(), 4.25f);
    try {
        modelFromConfig(std::nullopt, list, input);
        ADD_FAILURE() << "built without a namespace";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ONNX model data must be provided in the config or namespace must be specified");
    }
}

TEST_F(ONNXModelFromTheStore, AMissingNameIsReportedThenTheSessionFails) {
    // Has to exist before the call, since it collects the lines reported while it is alive.
    CapturedLines lines;
    EXPECT_THROW(ONNXModel::fromModelName("nowhere"), std::exception);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"err: Model doesn't exist nowhere"});
}

}  // namespace
