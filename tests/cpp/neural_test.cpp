// The networks over libtorch: construction rules and texts, mini-batching,
// dropout only while training, the losses' edge cases, persistence of the
// whole training state, the hedge weights of the online network, and what
// both refuse and which steps they skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"
#include "common/persist/persist.hpp"
#include "output.pb.h"

namespace {

using Layer = config::NeuralNetworkConfig::NeuralNetworkLayer;

// A config of layers given as output sizes; further settings by the caller.
config::NeuralNetworkConfig layers(std::initializer_list<int> outputs) {
    // Only the output sizes are set. Every other field stays absent, so the network's own defaults
    // apply: layers({3, 1}) asks for a layer of 3 units and then one of 1, with the input size
    // coming from the width passed to NNModel.
    config::NeuralNetworkConfig c;
    for (const int out : outputs) c.add_layers()->set_output_size(out);
    return c;
}

// Leaves b, n and s absent, so a test that does not set them runs with the default rates and
// floor.
config::ONNConfig onn_config(int L, int width, int classes) {
    config::ONNConfig c;
    c.set_max_num_hidden_layers(L);
    c.set_qtd_neuron_hidden_layer(width);
    c.set_n_classes(classes);
    return c;
}

// Fills only the numeric values and the label; nothing here checks the count of values against a
// network, so tests can pass a wrong width on purpose.
input_data record(std::vector<float> values, float label) {
    input_data r;
    r.numeric = std::move(values);
    r.label = label;
    return r;
}

// Makes a repeatable record from its index: value k is sin(0.37 x i x (k + 1)). Row 1 starts 0.36,
// 0.67 and gets label 0; row 5 starts 0.96, -0.53 and gets label 1. The label compares the first
// two values, so width must be at least 2. The labels 0 and 1 fit the class losses from two
// outputs up.
input_data row(std::size_t i, std::size_t width = 3) {
    std::vector<float> v;
    for (std::size_t k = 0; k < width; ++k) v.push_back(std::sin(0.37f * static_cast<float>(i * (k + 1))));
    return record(v, v[0] > v[1] ? 1.0f : 0.0f);
}

// An empty list counts as finite, so this says nothing about whether a network has parameters at
// all.
bool all_finite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Returns the text of what f throws. A call that throws nothing gives "(no error)", so a
// comparison with an expected message fails instead of passing by accident. The exception's type
// is lost here; a test that cares about it must check it inside f.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Reads the first four bytes in the machine's own byte order. The copy is not bounded, so the
// buffer must hold at least four bytes.
uint32_t head_id(const std::string& b) {
    uint32_t word = 0;
    std::memcpy(&word, b.data(), 4);
    return word;
}

// Sends a model through its stored form and back. Model::deserialize hands out the base class, so
// ownership is released, cast to NNModel and taken up again, which lets tests read the network and
// the batch buffer directly.
std::unique_ptr<NNModel> reload(NNModel& m) {
    std::unique_ptr<Model> loaded = Model::deserialize(m.serialize());
    return std::unique_ptr<NNModel>(dynamic_cast<NNModel*>(loaded.release()));
}

// A network without layers, whose output is its input (after the input
// dropout). No build makes one (it has nothing to learn), but a stored image
// may hold one, and loads.
std::unique_ptr<NNModel> layerless(int width, const char* loss = "mse", int batch = 64) {
    // Starts from one layer because a build with none is refused. The loss is also changed after
    // the build, which lets a test pair bce with two outputs, a pairing the constructor refuses.
    config::NeuralNetworkConfig c = layers({1});
    c.set_batch_size(batch);
    NNModel m(c, width);
    // The hook has to run first: it fills layer_states, which is then emptied. The image is
    // written with to_bytes so that it holds the members as edited here.
    m.serialize_hooks();
    m.network.layer_states.clear();
    m.network.loss_function = loss;
    std::unique_ptr<Model> loaded = Model::deserialize(ko::persist::to_bytes(m));
    return std::unique_ptr<NNModel>(dynamic_cast<NNModel*>(loaded.release()));
}

// Each case spoils a valid network of three layers (4, 4 and 2 units over 3 inputs). The first two
// cases break two rules at once, and the expected text tells which rule is checked first, so
// reordering the constructor's checks shows up here.
TEST(NeuralNetwork, ConstructionErrorsComeInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(config::NeuralNetworkConfig&)> change;
        std::string text;  // the message begins with this
    };
    // The skip case names layer 2 from layer 2 itself: that layer takes 4 values and gives 2, so
    // its input cannot be added to its output. Names of activations, losses and optimizers are
    // matched by case, which is why "ReLU", "MSE" and "Adam" are refused.
    const Case cases[] = {
        {"input dropout above 1, before a layer missing its size",
         [](auto& c) {
             c.set_dropout(1.5f);
             c.mutable_layers(1)->clear_output_size();
         },
         "dropout probability has to be between 0 and 1, but got 1.5"},
        {"a later input size that does not chain, before a missing output size",
         [](auto& c) {
             // Layer 0 gives 4 values, so an input size of 5 at layer 1 breaks the chain.
             c.mutable_layers(1)->set_input_size(5);
             c.mutable_layers(1)->clear_output_size();
         },
         "A layer's input size must match it's previous layer's output size"},
        {"a missing output size", [](auto& c) { c.mutable_layers(2)->clear_output_size(); },
         "Every layer must specify output size"},
        {"a skip whose sizes differ, naming the layers",
         [](auto& c) { c.mutable_layers(2)->add_residual_connections(2); },
         "Input size of layer #2 doesn't match output size of layer #2"},
        {"an unknown activation", [](auto& c) { c.mutable_layers(0)->set_activation("ReLU"); },
         "No such activation: ReLU"},
        {"an unknown loss, after the layers", [](auto& c) { c.set_loss_function("MSE"); },
         "No such loss function: MSE"},
        {"an empty loss name", [](auto& c) { c.set_loss_function(""); }, "No such loss function: "},
        {"an unknown optimizer", [](auto& c) { c.set_optimizer("Adam"); }, "No such optimizer: Adam"},
        {"an explicit empty optimizer", [](auto& c) { c.set_optimizer(""); }, "No such optimizer: "},
        {"a negative learning rate", [](auto& c) { c.set_learning_rate(-1.0f); }, "Invalid learning rate: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config::NeuralNetworkConfig config = layers({4, 4, 2});
        c.change(config);
        const std::string text = message_of([&] { NNModel m(config, 3); });
        // Only the start of the message is compared, since some texts go on after the part given
        // here. The whole text is printed on a failure.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }
    // The first entry's input size is never compared; a present later one is.
    config::NeuralNetworkConfig first = layers({4, 2});
    // 99 is far from the real input width of 3 and must still build, while the 4 given to layer 1
    // equals the output size of layer 0.
    first.mutable_layers(0)->set_input_size(99);
    first.mutable_layers(1)->set_input_size(4);
    EXPECT_NO_THROW(NNModel(first, 3));
    // Refused as configuration mistakes: a skip to no layer, a batch size below 1.
    config::NeuralNetworkConfig skip = layers({3, 2});
    // Layer 5 does not exist: the network has only layers 0 and 1.
    skip.mutable_layers(0)->add_residual_connections(5);
    EXPECT_THROW(NNModel(skip, 3), std::invalid_argument);
    for (const int size : {0, -3}) {
        config::NeuralNetworkConfig batch = layers({2});
        batch.set_batch_size(size);
        EXPECT_THROW(NNModel(batch, 3), std::invalid_argument) << size;
    }
}

TEST(NeuralNetwork, DefaultsApplyOnlyToAbsentFields) {
    const NNModel plain(layers({3, 1}), 2);
    EXPECT_EQ(plain.network.loss_function, "mse");
    EXPECT_EQ(plain.network.optimizer, "sgd");
    // The comparison is made in float because 0.01 has no exact binary form and may have been
    // widened from a float. Values such as 0.5 and 0.25 are exact, so those below are held to the
    // same number in double.
    EXPECT_FLOAT_EQ(plain.network.learning_rate, 0.01);
    EXPECT_EQ(plain.network.batch_size, 64);
    EXPECT_EQ(plain.network.dropout, 0.0);
    EXPECT_EQ(plain.network.layers[0].activation, "none");
    EXPECT_TRUE(plain.network.layers[0].use_bias);

    config::NeuralNetworkConfig c = layers({3, 1});
    c.set_learning_rate(0.5f);
    c.set_batch_size(7);
    c.set_dropout(0.25f);
    c.mutable_layers(0)->set_use_bias(false);
    c.mutable_layers(0)->set_dropout(0.5f);
    c.mutable_layers(1)->set_dropout(0.5f);  // the last layer's dropout is always 0
    const NNModel explicit_values(c, 2);
    EXPECT_EQ(explicit_values.network.learning_rate, 0.5);
    EXPECT_EQ(explicit_values.network.batch_size, 7);
    EXPECT_DOUBLE_EQ(explicit_values.network.dropout, 0.25);
    EXPECT_FALSE(explicit_values.network.layers[0].use_bias);
    EXPECT_DOUBLE_EQ(explicit_values.network.layers[0].dropout, 0.5);
    EXPECT_EQ(explicit_values.network.layers[1].dropout, 0.0);
    EXPECT_EQ(explicit_values.get_dimensions().numeric_count, 2);
    EXPECT_EQ(explicit_values.get_dimensions().categ_count, -1);
}

TEST(NeuralNetwork, TheFullMiniBatchTrainsOnce) {
    NNModel m(layers({4, 1}), 3);
    const std::vector<float> start = m.network.parameters();
    // The default mini-batch is 64 records. These 63 are only stored, so the weights must be
    // exactly the starting ones; the 64th record then fills the batch, triggers the one step and
    // empties the buffer.
    for (std::size_t i = 0; i < 63; ++i) m.learn_one(row(i));
    EXPECT_EQ(m.batch_buffer.size(), 63u);
    EXPECT_EQ(m.network.parameters(), start);
    m.learn_one(row(63));
    EXPECT_TRUE(m.batch_buffer.empty());
    EXPECT_NE(m.network.parameters(), start);

    // learn_many is one step on its records and leaves the buffer alone.
    m.learn_one(row(64));
    const std::vector<float> before = m.network.parameters();
    m.learn_many({row(1), row(2), row(3)});
    EXPECT_EQ(m.batch_buffer.size(), 1u);
    EXPECT_NE(m.network.parameters(), before);
}

TEST(NeuralNetwork, PendingRecordsAndTheOptimizerStateSurviveALoad) {
    config::NeuralNetworkConfig c = layers({5, 2});
    c.mutable_layers(0)->set_activation("tanh");
    c.mutable_layers(1)->set_activation("softmax");
    c.set_loss_function("nll");
    c.set_optimizer("adam");
    c.set_batch_size(16);
    NNModel m(c, 3);
    // 58 records at 16 per batch make three steps and leave 10 pending, so the model is stored
    // with both a used Adam state and a part-filled buffer.
    for (std::size_t i = 0; i < 16 * 3 + 10; ++i) {
        input_data r = row(i);
        // Text and key are filled in to show that a pending record is stored whole, not just its
        // numbers. The pending ones carry the keys k48 to k57, so a mixed-up order would show too.
        r.text = {"kept"};
        r.key.assign(1, 'k');
        r.key += std::to_string(i);
        m.learn_one(r);
    }
    ASSERT_EQ(m.batch_buffer.size(), 10u);
    const std::unique_ptr<NNModel> loaded = reload(m);
    ASSERT_EQ(loaded->batch_buffer.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(loaded->batch_buffer[k].numeric, m.batch_buffer[k].numeric);
        EXPECT_EQ(loaded->batch_buffer[k].key, m.batch_buffer[k].key);
        EXPECT_EQ(loaded->batch_buffer[k].text, m.batch_buffer[k].text);
    }
    EXPECT_TRUE(*loaded == m);
    // Adam's moments came along: five more batches leave both alike.
    for (std::size_t i = 0; i < 16 * 5; ++i) {
        // The 80 new records join the 10 pending ones: five full batches, and 10 are left over
        // again. Both models step on the same records only if the buffer was restored, and the
        // weights match exactly only if Adam's state was restored as well.
        m.learn_one(row(100 + i));
        loaded->learn_one(row(100 + i));
    }
    EXPECT_EQ(loaded->network.parameters(), m.network.parameters());
    output::Output a, b;
    m.predict_one(row(7), a);
    loaded->predict_one(row(7), b);
    // Comparing the serialized messages covers every field of the output at once, including
    // whether a field was set.
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    // A fresh Adam from the loaded weights would have moved otherwise.
    config::NeuralNetworkConfig again = c;
    // This network has its own random weights and no training, so it must differ from m. That also
    // shows the equality used above can fail.
    NNModel restarted(again, 3);
    EXPECT_FALSE(restarted == m);
}

TEST(NeuralNetwork, StoredIdsAndWideStates) {
    NNModel m(layers({2}), 3);
    // The ids are written out as literals because stored buffers carry them: a change to a stored
    // type that alters its id fails here, before older buffers are met. In each pair, the head of
    // the buffer is the id plus 1, as in 0xd6d65586 and 0xd6d65587.
    EXPECT_EQ(m.get_struct_pack_id(), 0xd6d65586u);
    EXPECT_EQ(ko::persist::class_id<NN_layer>(), 0x6d5ff33eu);
    const std::string small = m.serialize();
    EXPECT_EQ(head_id(small), 0xd6d65587u);
    EXPECT_EQ(head_id(m.network.layer_states[0]), 0x6d5ff33fu);
    EXPECT_EQ(static_cast<uint8_t>(small[4]), 0x0c);  // a layer record is over 255 bytes

    // A layer of 200 x 100 weights makes a record over 64 KiB: every length
    // of the buffer is then written in 4 bytes.
    NNModel wide(layers({100, 1}), 200);
    // 200 x 100 weights of 4 bytes are 80,000 bytes, past the 65,535 that a two-byte length can
    // express. The byte after the head differs from the small model's for that reason, and the
    // load has to follow it.
    const std::string big = wide.serialize();
    ASSERT_GT(wide.network.layer_states[0].size(), 65535u);
    EXPECT_EQ(static_cast<uint8_t>(big[4]), 0x14);
    const std::unique_ptr<NNModel> loaded = reload(wide);
    EXPECT_TRUE(*loaded == wide);
    EXPECT_EQ(loaded->serialize(), big);
}

TEST(NeuralNetwork, DropoutActsOnlyWhileTraining) {
    config::NeuralNetworkConfig c = layers({8, 1});
    // With nine values in ten dropped at the input and again after the hidden layer, twenty
    // predictions would hardly agree if dropout were still on. They are compared exactly, since
    // nothing else varies between the calls.
    c.set_dropout(0.9f);
    c.mutable_layers(0)->set_dropout(0.9f);
    c.set_batch_size(1);
    NNModel m(c, 3);
    output::Output first;
    m.predict_one(row(3), first);
    for (int k = 0; k < 20; ++k) {
        output::Output again;
        m.predict_one(row(3), again);
        ASSERT_EQ(again.score(), first.score());
    }
    // Training goes on with dropout on, and predictions after it are steady again.
    m.learn_one(row(5));
    output::Output after, after_again;
    m.predict_one(row(3), after);
    m.predict_one(row(3), after_again);
    EXPECT_EQ(after.score(), after_again.score());
    // The shared activation modules are not switched: a relu network elsewhere
    // behaves the same before and after.
}

// A mini-batch of one record must still reach the loss as one row of three outputs with one class.
// A step that dropped the batch dimension for a single record would fail here and pass with larger
// batches.
TEST(NeuralNetwork, ClassLossesTrainOnASingleRecordBatch) {
    for (const char* loss : {"cross_entropy", "nll"}) {
        SCOPED_TRACE(loss);
        config::NeuralNetworkConfig c = layers({3});
        c.set_loss_function(loss);
        c.set_batch_size(1);
        NNModel m(c, 2);
        const std::vector<float> start = m.network.parameters();
        m.learn_one(record({0.5f, -0.5f}, 1.9f));  // class 1
        EXPECT_NE(m.network.parameters(), start);
    }
}

TEST(NeuralNetwork, FocalLossSurvivesASaturatedOutput) {
    config::NeuralNetworkConfig c = layers({1});
    c.mutable_layers(0)->set_activation("sigmoid");
    c.set_loss_function("focal_loss");
    c.set_learning_rate(1.0f);
    c.set_batch_size(1);
    NNModel m(c, 1);
    // A huge input drives the sigmoid to exactly 0 or 1; label the other end.
    output::Output o;
    // The random starting weight decides which end the sigmoid saturates at, so the test predicts
    // first and then picks the opposite label. That is the worst case for a logarithm of the
    // predicted probability, which would be taken at 0.
    m.predict_one(record({1e6f}, 0.0f), o);
    const float wrong = o.score() > 0.5f ? 0.0f : 1.0f;
    for (int k = 0; k < 3; ++k) m.learn_one(record({1e6f}, wrong));
    for (const float p : m.network.parameters()) EXPECT_TRUE(std::isfinite(p));
}

TEST(NeuralNetwork, OutputsFillTheResult) {
    // Without layers the network is its input: two values act as two outputs.
    const std::unique_ptr<NNModel> two_outputs = layerless(2);
    NNModel& two = *two_outputs;
    output::Output o;
    // The output message is filled beforehand with a class and a probability. Both must be
    // replaced: an appended probability would leave three entries and fail the comparison with
    // {0.2, 0.8}.
    o.set_predicted_class(9);
    o.add_class_probabilities(0.3f);
    two.predict_one(record({0.2f, 0.8f}, 0.0f), o);
    EXPECT_EQ(std::vector<float>(o.class_probabilities().begin(), o.class_probabilities().end()),
              (std::vector<float>{0.2f, 0.8f}));
    EXPECT_FLOAT_EQ(o.score(), 0.8f);
    EXPECT_EQ(o.predicted_class(), 1);
    // Equal outputs give the lower class. The same message is used again, so the class 1 from the
    // previous prediction must also be overwritten with 0.
    two.predict_one(record({0.5f, 0.5f}, 0.0f), o);
    EXPECT_EQ(o.predicted_class(), 0);
    // One output: only the score is written.
    const std::unique_ptr<NNModel> one_output = layerless(1);
    NNModel& one = *one_output;
    output::Output single;
    // The 4 set here has to survive, which shows that a network with one output leaves
    // predicted_class alone and does not write 0 into it.
    single.set_predicted_class(4);
    one.predict_one(record({0.7f}, 0.0f), single);
    EXPECT_FLOAT_EQ(single.score(), 0.7f);
    EXPECT_EQ(single.predicted_class(), 4);
    EXPECT_EQ(single.class_probabilities_size(), 0);
}

TEST(NeuralNetwork, SkipConnectionsAddTheInputsOfTheLayersThatNameThem) {
    // Layer 1 names itself twice: its output is its linear map plus twice its
    // input. Compared with the same weights without the skips.
    config::NeuralNetworkConfig c = layers({2, 2});
    // Layer 1 takes 2 values and gives 2, so it may name itself. Naming it twice checks that
    // repeated entries add up and are not merged into one.
    c.mutable_layers(1)->add_residual_connections(1);
    c.mutable_layers(1)->add_residual_connections(1);
    NNModel skip(c, 2);
    skip.serialize_hooks();
    // The image with skips is taken before layer 1 is edited. Both models then come from the same
    // stored weights; two separate builds would start from different random weights and could not
    // be compared.
    const std::string with_skips = ko::persist::to_bytes(skip);
    NN_layer second;
    ko::persist::load_into(skip.network.layer_states[1], second);
    second.residual_connections.clear();
    skip.network.layer_states[1] = ko::persist::to_bytes(second);
    const std::unique_ptr<Model> without = Model::deserialize(ko::persist::to_bytes(skip));
    const std::unique_ptr<Model> with = Model::deserialize(with_skips);
    // Layer 0 alone gives the input of layer 1.
    config::NeuralNetworkConfig one = layers({2});
    // This network's own weights are thrown away: its only layer is replaced by layer 0 of the
    // other one. Its output h is then exactly what layer 1 receives there. If h is 0.1 and the
    // output without skips is 0.4, the output with them must be 0.6.
    NNModel first(one, 2);
    first.serialize_hooks();
    first.network.layer_states[0] = skip.network.layer_states[0];
    const std::unique_ptr<Model> hidden = Model::deserialize(ko::persist::to_bytes(first));
    const input_data x = record({0.3f, -0.2f}, 0.0f);
    output::Output a, b, h;
    with->predict_one(x, a);
    without->predict_one(x, b);
    hidden->predict_one(x, h);
    for (int k = 0; k < 2; ++k)
        EXPECT_FLOAT_EQ(a.class_probabilities(k), b.class_probabilities(k) + 2 * h.class_probabilities(k)) << k;
    EXPECT_TRUE(*with == *without);  // skip lists are not compared
}

TEST(NeuralNetwork, RecordsAreCheckedBeforeTheyAreBuffered) {
    config::NeuralNetworkConfig c = layers({3});
    c.set_loss_function("cross_entropy");
    c.set_batch_size(2);
    NNModel m(c, 2);
    // One value is too few for a network of two inputs. The empty buffer afterwards shows that the
    // width is checked before the record is stored, not when the batch is trained.
    EXPECT_THROW(m.learn_one(record({1.0f}, 0.0f)), std::invalid_argument);
    EXPECT_TRUE(m.batch_buffer.empty());
    output::Output o;
    EXPECT_THROW(m.predict_one(record({1.0f, 2.0f, 3.0f}, 0.0f), o), std::invalid_argument);
    // A class the network has no output for is refused; the pending record stays.
    m.learn_one(record({1.0f, 2.0f}, 0.0f));
    // Three outputs are the classes 0 to 2, so 3 is refused. Refusing it at once protects the good
    // record already waiting: a step that fails later drops its whole mini-batch, as the end of
    // this test shows.
    EXPECT_THROW(m.learn_one(record({1.0f, 2.0f}, 3.0f)), std::invalid_argument);
    EXPECT_EQ(m.batch_buffer.size(), 1u);
    m.learn_one(record({1.0f, 2.0f}, 2.0f));
    EXPECT_TRUE(m.batch_buffer.empty());

    // A step the tensor library fails (bce wants one target per output; only
    // a stored network of two outputs can ask it) drops its mini-batch with it.
    std::unique_ptr<NNModel> failing = layerless(2, "bce", 2);
    // The first record is only buffered; the second one fills the batch and starts the step that
    // fails. It surfaces as a runtime_error, unlike the invalid_argument of a refused record, so
    // callers can tell the two apart.
    failing->learn_one(record({0.1f, 0.2f}, 0.0f));
    EXPECT_THROW(failing->learn_one(record({0.1f, 0.2f}, 1.0f)), std::runtime_error);
    EXPECT_TRUE(failing->batch_buffer.empty());
}

// What the networks cannot take is refused before anything changes: NaN and
// infinite values (for prediction too), labels that name no output with the
// class losses, labels that are not finite or would overflow the squared error
// with the others. The values next to each limit are taken.
TEST(NeuralNetworks, ValuesAndLabelsTheyCannotTakeAreRefusedBeforeAnythingChanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    using Make = std::function<std::unique_ptr<Model>()>;
    // Returns a factory, so every case below gets a fresh model and nothing learned in one case
    // reaches the next. The arguments are captured by copy because the factory is used after this
    // call has returned.
    const auto network = [](const char* loss, int outputs) -> Make {
        return [=] {
            config::NeuralNetworkConfig c = layers({4, outputs});
            c.set_loss_function(loss);
            // With one record per batch, learn_one goes through a whole step. An accepted value
            // next to a limit is therefore really trained on, not merely stored.
            c.set_batch_size(1);
            return std::make_unique<NNModel>(c, 3);
        };
    };
    const Make mse = network("mse", 1), nll = network("nll", 2), cross_entropy = network("cross_entropy", 3);
    const Make online = [] { return std::make_unique<ONNModel>(3, onn_config(2, 4, 3)); };
    // A case holds a reference to one of the factories above, which stay alive for the whole test.
    // The flag refused speaks of learning only; prediction is judged by the values alone.
    struct Case {
        const char* what;
        const Make& make;
        std::vector<float> values;
        float label;
        bool refused;
    };
    const std::vector<float> good = {0.1f, 0.2f, 0.3f};
    // The mse label limit lies between 9e18, whose square is 8.1e37, and 1e19, whose square is
    // 1e38, below the float maximum of about 3.4e38. The label -100 is ordinary for mse, but it is
    // libtorch's default ignored class for the class losses, so there it must be refused and not
    // silently skipped.
    const Case cases[] = {
        {"mse, a NaN value", mse, {0.1f, nan, 0.3f}, 0.5f, true},
        {"mse, an infinite last value", mse, {0.1f, 0.2f, -inf}, 0.5f, true},
        {"mse, a value of 3e38", mse, {3e38f, 0.2f, 0.3f}, 0.5f, false},
        {"mse, a NaN label", mse, good, nan, true},
        {"mse, an infinite label", mse, good, -inf, true},
        {"mse, a label of 1e19", mse, good, 1e19f, true},
        {"mse, a label of -1e19", mse, good, -1e19f, true},
        {"mse, a label of 9e18", mse, good, 9e18f, false},
        {"mse, a label of -100", mse, good, -100.0f, false},
        {"nll, the label 2 of two outputs", nll, good, 2.0f, true},
        {"nll, the label 1.99", nll, good, 1.99f, false},
        {"nll, the label -0.99 (class 0)", nll, good, -0.99f, false},
        {"nll, the label -1", nll, good, -1.0f, true},
        {"nll, the ignored class -100", nll, good, -100.0f, true},
        {"nll, a NaN label", nll, good, nan, true},
        {"cross_entropy, the label 1e6", cross_entropy, good, 1e6f, true},
        {"cross_entropy, the label 2.5 of three outputs", cross_entropy, good, 2.5f, false},
        {"cross_entropy, an infinite value", cross_entropy, {inf, 0.2f, 0.3f}, 1.0f, true},
        {"online, a NaN value", online, {0.1f, 0.2f, nan}, 1.0f, true},
        {"online, an infinite value", online, {-inf, 0.2f, 0.3f}, 1.0f, true},
        {"online, a value of -3e38", online, {-3e38f, 0.2f, 0.3f}, 1.0f, false},
        {"online, the label 3 of three classes", online, good, 3.0f, true},
        {"online, the label 2.9", online, good, 2.9f, false},
        {"online, the label -1", online, good, -1.0f, true},
        {"online, the ignored class -100", online, good, -100.0f, true},
        {"online, an infinite label", online, good, inf, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Model> m = c.make();
        const input_data r = record(c.values, c.label);
        // The serialized form covers the weights, the optimizer's state and the pending records,
        // so one comparison proves that a refused record left no trace.
        const std::string before = m->serialize();
        if (c.refused) {
            EXPECT_THROW(m->learn_one(r), std::invalid_argument);
            EXPECT_EQ(m->serialize(), before);
        } else {
            EXPECT_NO_THROW(m->learn_one(r));
        }
        // Predictions refuse the values alone.
        output::Output o;
        // A label plays no part in a prediction, so the cases with a NaN or out-of-range label
        // must still predict. Only values that are not finite make it throw.
        if (all_finite(c.values))
            EXPECT_NO_THROW(m->predict_one(r, o));
        else
            EXPECT_THROW(m->predict_one(r, o), std::invalid_argument);
    }
}

// A mini-batch whose loss overflows, or whose gradients are too large to
// square in float, is not learned: the step is skipped, the parameters and the
// optimizer's state stay as they were, and the next mini-batches train.
TEST(NeuralNetwork, AStepTheValuesWouldSpoilIsSkipped) {
    // The value fills all three inputs of one record. With 1e30 the l1 loss itself is still
    // finite, but a gradient of that size squares to about 1e60, past what a float can hold, so
    // checking the loss alone would let the step through.
    struct Case {
        const char* what;
        const char* optimizer;
        const char* loss;
        float value;
    };
    const Case cases[] = {
        {"sgd, mse, 3e38: the outputs and the loss overflow", "sgd", "mse", 3e38f},
        {"adam, mse, 3e38", "adam", "mse", 3e38f},
        {"sgd, l1, 1e30: a finite loss, gradients of about 1e30", "sgd", "l1", 1e30f},
        {"adam, l1, 1e30: whose squares Adam would keep as infinities", "adam", "l1", 1e30f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::NeuralNetworkConfig config = layers({8, 1});  // linear throughout
        config.set_optimizer(c.optimizer);
        config.set_loss_function(c.loss);
        config.set_batch_size(2);
        NNModel m(config, 3);
        const std::vector<float> start = m.network.parameters();
        const std::string before = m.serialize();
        // An ordinary record shares the mini-batch with the huge one. The step is skipped as a
        // whole, so this record is given up as well, and the buffer is empty afterwards.
        m.learn_one(row(1));
        m.learn_one(record({c.value, c.value, c.value}, 0.0f));
        EXPECT_TRUE(m.batch_buffer.empty());
        EXPECT_EQ(m.network.parameters(), start);
        EXPECT_EQ(m.serialize(), before);  // the optimizer's state too
        // Training goes on from a reloaded copy, which also shows that the image written after a
        // skipped step loads and is usable. The 20 records make ten batches of two.
        const std::unique_ptr<NNModel> loaded = reload(m);
        for (std::size_t i = 0; i < 20; ++i) loaded->learn_one(row(i));
        EXPECT_NE(loaded->network.parameters(), start);
        EXPECT_TRUE(all_finite(loaded->network.parameters()));
        output::Output o;
        loaded->predict_one(row(3), o);
        EXPECT_TRUE(std::isfinite(o.score()));
    }
}

TEST(NeuralNetwork, AStoredBatchSizeBelowOneTrainsRecordByRecord) {
    NNModel m(layers({1}), 2);
    m.serialize_hooks();
    // The size is set after the build, because the constructor refuses 0, and is written with
    // to_bytes. Such a size must not leave the buffer growing without ever training.
    m.network.batch_size = 0;
    std::unique_ptr<Model> loaded = Model::deserialize(ko::persist::to_bytes(m));
    auto* nn = dynamic_cast<NNModel*>(loaded.get());
    ASSERT_NE(nn, nullptr);
    const std::vector<float> start = nn->network.parameters();
    nn->learn_one(record({1.0f, 2.0f}, 3.0f));
    EXPECT_TRUE(nn->batch_buffer.empty());
    EXPECT_NE(nn->network.parameters(), start);
}

TEST(NeuralNetwork, NeverEqualsAnotherClass) {
    NNModel nn(layers({1}), 3);
    config::ONNConfig c;
    c.set_max_num_hidden_layers(1);
    c.set_qtd_neuron_hidden_layer(2);
    c.set_n_classes(2);
    ONNModel onn(3, c);
    // The comparison goes through the base class, where both operands are just models. Both orders
    // are tried because the outcome may depend on which class is on the left.
    const Model& a = nn;
    const Model& b = onn;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
}

// Settings with which the network could never learn, and sizes beyond the
// limits, are refused when it is built, before any layer exists, naming the
// setting, its value and its range. The values next to them build.
TEST(NeuralNetwork, SettingsThatCouldNeverLearnAndSizesBeyondTheLimitsAreRefusedByName) {
    const float inf = std::numeric_limits<float>::infinity();
    // Each case changes a valid network of 4 and 1 units over 3 inputs. Unlike the construction
    // test above, the whole message is compared, so the setting's name, the range and the printed
    // value are all fixed by this table.
    const struct {
        const char* what;
        std::function<void(config::NeuralNetworkConfig&)> change;
        const char* text;  // the message; nullptr: accepted
    } cases[] = {
        {"no layer", [](auto& c) { c.clear_layers(); }, "layers must hold [1, 1024] layers, got 0"},
        {"1025 layers",
         [](auto& c) {
             c.clear_layers();
             for (int i = 0; i < 1025; ++i) c.add_layers()->set_output_size(1);
         },
         "layers must hold [1, 1024] layers, got 1025"},
        {"1024 layers",
         [](auto& c) {
             c.clear_layers();
             for (int i = 0; i < 1024; ++i) c.add_layers()->set_output_size(1);
         },
         nullptr},
        {"an output size of 0", [](auto& c) { c.mutable_layers(0)->set_output_size(0); },
         "layers[0].output_size must be in [1, 65536], got 0"},
        {"a negative output size", [](auto& c) { c.mutable_layers(1)->set_output_size(-2); },
         "layers[1].output_size must be in [1, 65536], got -2"},
        {"an output size above the limit", [](auto& c) { c.mutable_layers(0)->set_output_size(65537); },
         "layers[0].output_size must be in [1, 65536], got 65537"},
        {"two layers of 20,000 units",
         [](auto& c) {
             // Biases count as weights: the first layer has 3 x 20,000 + 20,000 = 80,000, the
             // second 20,000 x 20,000 + 20,000 = 400,020,000, together 400,100,000.
             c.mutable_layers(0)->set_output_size(20000);
             c.mutable_layers(1)->set_output_size(20000);
         },
         "layers make 400100000 weights, more than 8388608"},
        {"4097 skip connections",
         [](auto& c) {
             // Layer 1 names itself although its input and output sizes differ, which would be
             // refused too. The expected text shows that the number of skips is checked before
             // their sizes.
             for (int i = 0; i < 4097; ++i) c.mutable_layers(1)->add_residual_connections(1);
             c.mutable_layers(0)->set_output_size(2);
         },
         "layers hold 4097 residual_connections, more than 4096"},
        {"a batch over 65,536 records", [](auto& c) { c.set_batch_size(65537); },
         "batch_size must be in [1, 65536] for these layers, got 65537"},
        {"a batch whose step would cost more than 2^29 multiply-adds",
         [](auto& c) {
             // These layers hold 8,000 + 4,002,000 = 4,010,000 weights, biases included. 133
             // records cost 533,330,000 multiply-adds, under 2^29 = 536,870,912; 134 cost
             // 537,340,000, over it.
             c.mutable_layers(0)->set_output_size(2000);
             c.mutable_layers(1)->set_output_size(2000);
             c.set_batch_size(134);
         },
         "batch_size must be in [1, 133] for these layers, got 134"},
        {"a batch whose step would hold more than 2^24 values",
         [](auto& c) {
             // Here the limit on values decides, not the one on multiply-adds. The two layers give
             // 60,001 outputs per record: 279 records make 16,740,279, under 2^24 = 16,777,216,
             // and 280 make 16,800,280. The 300,001 weights times 300 records stay far below 2^29.
             c.mutable_layers(0)->set_output_size(60000);
             c.mutable_layers(1)->set_output_size(1);
             c.set_batch_size(300);
         },
         "batch_size must be in [1, 279] for these layers, got 300"},
        {"an input dropout of 1", [](auto& c) { c.set_dropout(1.0f); }, "dropout must be in [0, 1), got 1"},
        {"a dropout of 1 before the last layer", [](auto& c) { c.mutable_layers(0)->set_dropout(1.0f); },
         "layers[0].dropout must be in [0, 1), got 1"},
        {"a dropout of 1 at the last layer (never used)", [](auto& c) { c.mutable_layers(1)->set_dropout(1.0f); },
         nullptr},
        {"a learning rate of 0", [](auto& c) { c.set_learning_rate(0.0f); },
         "learning_rate must be a finite number above 0, got 0"},
        {"an infinite learning rate", [=](auto& c) { c.set_learning_rate(inf); },
         "learning_rate must be a finite number above 0, got inf"},
        {"cross-entropy over one output", [](auto& c) { c.set_loss_function("cross_entropy"); },
         "loss_function cross_entropy needs 2 outputs or more (the last layer's output_size), got 1"},
        {"nll over one output", [](auto& c) { c.set_loss_function("nll"); },
         "loss_function nll needs 2 outputs or more (the last layer's output_size), got 1"},
        {"cross-entropy over two outputs",
         [](auto& c) {
             c.set_loss_function("cross_entropy");
             c.mutable_layers(1)->set_output_size(2);
         },
         nullptr},
        {"bce over two outputs",
         [](auto& c) {
             c.set_loss_function("bce");
             c.mutable_layers(1)->set_output_size(2);
         },
         "loss_function bce needs 1 output (the last layer's output_size), got 2"},
        {"bce over one output, through a sigmoid",
         [](auto& c) {
             // The sigmoid keeps the output between 0 and 1, where binary cross-entropy is
             // defined. The accepted cases are also trained below, so a bare linear output would
             // not do.
             c.set_loss_function("bce");
             c.mutable_layers(1)->set_activation("sigmoid");
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config::NeuralNetworkConfig config = layers({4, 1});
        c.change(config);
        if (c.text != nullptr) {
            EXPECT_EQ(message_of([&] {
                          // message_of keeps only the text, so the type is checked here: an
                          // invalid_argument passes unchanged, and any other exception gets a
                          // prefix that makes the comparison fail.
                          try {
                              NNModel m(config, 3);
                          } catch (const std::invalid_argument&) {
                              throw;
                          } catch (const std::exception& e) {
                              throw std::runtime_error(std::string("not a ValueError: ") + e.what());
                          }
                      }),
                      c.text);
            continue;
        }
        // Accepted settings must also train: a batch size of 2 turns the four records into two
        // steps, where the default of 64 would only buffer them.
        config.set_batch_size(2);
        NNModel m(config, 3);
        for (std::size_t i = 0; i < 4; ++i) ASSERT_NO_THROW(m.learn_one(row(i)));
    }
}

// One step over more records than a mini-batch of the network may hold is
// refused before it starts.
TEST(NeuralNetwork, LearnManyTakesNoMoreRecordsThanAMiniBatchMay) {
    NNModel m(layers({2000, 2000}), 3);
    // The same layers as in the settings test above, so the limit is the same 133. The test takes
    // one record more and then exactly the limit, which shows that the limit itself is allowed.
    EXPECT_EQ(m.network.largest_mini_batch(), 133);
    std::vector<input_data> records(134, row(1, 3));
    const std::vector<float> before = m.network.parameters();
    EXPECT_THROW(m.learn_many(records), std::invalid_argument);
    EXPECT_EQ(m.network.parameters(), before);
    records.pop_back();
    m.learn_many(records);
    EXPECT_NE(m.network.parameters(), before);
}

// ---- the online network ----------------------------------------------------------------------

TEST(OnlineNetwork, OneHeadWeighsAHalfThenOne) {
    // Head weights start at 1 / (L + 1), here 1 / 2. After a step they are divided by their sum,
    // and a single weight divided by itself is exactly 1, whatever its loss was.
    ONNModel m(3, onn_config(1, 4, 2));
    EXPECT_EQ(m.network.alpha(), std::vector<float>{0.5f});
    for (std::size_t i = 0; i < 3; ++i) {
        m.learn_one(row(i));
        EXPECT_EQ(m.network.alpha(), std::vector<float>{1.0f});
    }
}

TEST(OnlineNetwork, HeadWeightsStartBelowOneAndSumToOneAfterAStep) {
    ONNModel m(3, onn_config(4, 5, 3));
    // Four heads start at 1 / 5 each, so they sum to 0.8 until the first step renormalises them.
    for (const float a : m.network.alpha()) EXPECT_FLOAT_EQ(a, 0.2f);
    m.learn_one(row(1));
    float sum = 0;
    for (const float a : m.network.alpha()) sum += a;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // The defaults: b 0.99, n 0.01, floor 0.2 / L; an explicit b 0 is kept.
    EXPECT_FLOAT_EQ(m.network.b, 0.99f);
    EXPECT_FLOAT_EQ(m.network.n, 0.01f);
    EXPECT_FLOAT_EQ(m.network.alpha_floor, 0.05f);
    config::ONNConfig zero = onn_config(4, 5, 3);
    // An explicit 0 must not be mistaken for an absent field, which would bring back 0.99.
    zero.set_b(0.0f);
    EXPECT_EQ(ONNModel(3, zero).network.b, 0.0f);
}

// One step is hedge backpropagation worked out by hand here, in double
// precision: every head moves along its own loss's gradient, every hidden
// layer along the sum of the gradients of the losses of the heads at or above
// it, each times n and the weight of the head at its depth; then the head
// weights are multiplied by b^loss, floored at s / L and renormalised.
TEST(OnlineNetwork, AStepIsHedgeBackpropagation) {
    // F inputs, L hidden layers with one head each, Q units per layer and C classes. The sizes Q,
    // F and C keep the matrices mostly non-square, so a swapped row and column would not go
    // unnoticed.
    constexpr int F = 3, L = 3, Q = 4, C = 3;
    config::ONNConfig config = onn_config(L, Q, C);
    config.set_b(0.9f);
    config.set_n(0.1f);
    config.set_s(0.2f);
    ONNModel m(F, config);
    // With equal head weights, a step that used the wrong head's weight would still match. Four
    // records first make them differ. The parameters and weights are then copied, since the step
    // is computed from the old values.
    for (std::size_t i = 0; i < 4; ++i) m.learn_one(row(i));  // head weights apart from 1 / (L + 1)
    using Vec = std::vector<double>;
    const std::vector<float> p = m.network.parameters();
    const std::vector<float> alpha = m.network.alpha();
    // Unpack: hidden j (weight [Q x in], bias [Q]), then head i (weight [C x Q], bias [C]).
    std::size_t at = 0;
    // Cuts the next n numbers off the flat parameter list and moves on, so the calls below must
    // follow the storage order: weight, then bias, for each layer. The sizes are 16 + 20 + 20 for
    // the hidden layers and 3 x 15 for the heads, 101 in all, and the check after the loops fails
    // if the layout changes.
    const auto take = [&](std::size_t n) {
        Vec v(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return v;
    };
    std::vector<Vec> W(L), B(L), V(L), c(L);
    for (int j = 0; j < L; ++j) W[j] = take(static_cast<std::size_t>(Q * (j == 0 ? F : Q))), B[j] = take(Q);
    for (int i = 0; i < L; ++i) V[i] = take(static_cast<std::size_t>(C * Q)), c[i] = take(C);
    ASSERT_EQ(at, p.size());

    input_data r = row(9);
    // The class is fixed at 2 because the loss and the gradient below spell out that index.
    r.label = 2.0f;
    // Forward.
    std::vector<Vec> z(L, Vec(Q)), h(L, Vec(Q)), g(L, Vec(C));
    Vec loss(L);
    Vec x(r.numeric.begin(), r.numeric.end());
    for (int j = 0; j < L; ++j) {
        const Vec& in = j == 0 ? x : h[j - 1];
        for (int u = 0; u < Q; ++u) {
            double sum = B[j][u];
            for (std::size_t k = 0; k < in.size(); ++k) sum += W[j][u * in.size() + k] * in[k];
            z[j][u] = sum;
            h[j][u] = std::max(sum, 0.0);
        }
        Vec o(C);
        // The largest logit is subtracted before each exponential, which leaves the softmax
        // unchanged and keeps the exponentials at 1 or below. With three equal logits the loss is
        // ln 3, about 1.0986, and the gradient (softmax minus the one-hot label) is 1/3, 1/3,
        // -2/3.
        double top = -1e300, total = 0.0;
        for (int k = 0; k < C; ++k) {
            o[k] = c[j][k];
            for (int u = 0; u < Q; ++u) o[k] += V[j][k * Q + u] * h[j][u];
            top = std::max(top, o[k]);
        }
        for (int k = 0; k < C; ++k) total += std::exp(o[k] - top);
        loss[j] = -(o[2] - top - std::log(total));
        for (int k = 0; k < C; ++k) g[j][k] = std::exp(o[k] - top) / total - (k == 2 ? 1.0 : 0.0);
    }
    // Backward of the summed losses, and the steps.
    const double n = 0.1;
    // The steps are applied to copies. The backward pass must read the weights the forward pass
    // used, so W and V stay untouched until the end.
    std::vector<Vec> W2 = W, B2 = B, V2 = V, c2 = c;
    Vec upstream(Q, 0.0);  // d(sum of losses) / d h_j, from the layers above
    // Runs from the deepest layer to the first, adding each head's gradient to what comes from
    // above. Layer 2 sees only its own head, layer 0 the sum over all three. The head weight
    // scales only the update at each depth and is not multiplied into the gradient passed down.
    for (int j = L - 1; j >= 0; --j) {
        Vec dh = upstream;
        for (int u = 0; u < Q; ++u)
            for (int k = 0; k < C; ++k) dh[u] += V[j][k * Q + u] * g[j][k];
        for (int k = 0; k < C; ++k) {
            for (int u = 0; u < Q; ++u) V2[j][k * Q + u] -= n * alpha[j] * g[j][k] * h[j][u];
            c2[j][k] -= n * alpha[j] * g[j][k];
        }
        const Vec& in = j == 0 ? x : h[j - 1];
        Vec dz(Q), below(in.size(), 0.0);
        // The derivative of relu is taken as 0 at and below zero, so a unit that is off neither
        // moves its weights nor passes anything down.
        for (int u = 0; u < Q; ++u) dz[u] = z[j][u] > 0 ? dh[u] : 0.0;
        for (int u = 0; u < Q; ++u) {
            for (std::size_t k = 0; k < in.size(); ++k) {
                W2[j][u * in.size() + k] -= n * alpha[j] * dz[u] * in[k];
                below[k] += W[j][u * in.size() + k] * dz[u];
            }
            B2[j][u] -= n * alpha[j] * dz[u];
        }
        upstream = below;
    }
    Vec next(L);
    double total = 0.0;
    for (int i = 0; i < L; ++i) {
        // For a loss of 1.0986, 0.9 to that power is about 0.891, so a weight of 0.25 would become
        // about 0.223, well above the floor of 0.0667. The floor is computed in float and then
        // widened, to match the value the network works with.
        next[i] = std::max(alpha[i] * std::pow(0.9, loss[i]), static_cast<double>(0.2f / 3.0f));
        total += next[i];
    }

    m.learn_one(r);
    Vec expected;
    // The expected values are joined in the same order in which they were unpacked: every hidden
    // layer's weight and bias first, then every head's.
    for (int j = 0; j < L; ++j) expected.insert(expected.end(), W2[j].begin(), W2[j].end()),
                                expected.insert(expected.end(), B2[j].begin(), B2[j].end());
    for (int i = 0; i < L; ++i) expected.insert(expected.end(), V2[i].begin(), V2[i].end()),
                                expected.insert(expected.end(), c2[i].begin(), c2[i].end());
    const std::vector<float> after = m.network.parameters();
    ASSERT_EQ(after.size(), expected.size());
    for (std::size_t k = 0; k < after.size(); ++k) EXPECT_NEAR(after[k], expected[k], 1e-5) << k;
    const std::vector<float> weights = m.network.alpha();
    for (int i = 0; i < L; ++i) EXPECT_NEAR(weights[i], next[i] / total, 1e-6) << i;
    // The comparison above allows a tolerance, because the network computes in float. This line
    // demands that the step really changed something.
    EXPECT_NE(after, p);
}

TEST(OnlineNetwork, LabelsAreTruncatedToClasses) {
    ONNModel source(3, onn_config(2, 4, 3));
    // All copies start from the same weights, so any difference after one step can only come from
    // the label. The later check against source makes sure the step was not simply skipped, which
    // would make every pair equal.
    std::unique_ptr<Model> fraction(source.clone());
    std::unique_ptr<Model> whole(source.clone());
    input_data r = row(4);
    r.label = 2.7f;
    fraction->learn_one(r);
    r.label = 2.0f;
    whole->learn_one(r);
    EXPECT_TRUE(*fraction == *whole);
    EXPECT_FALSE(*fraction == source);
    // -0.5 is class 0; a class out of range changes nothing.
    std::unique_ptr<Model> negative(source.clone()), zero(source.clone());
    r.label = -0.5f;
    negative->learn_one(r);
    r.label = 0.0f;
    zero->learn_one(r);
    EXPECT_TRUE(*negative == *zero);
    r.label = 3.0f;
    const std::string before = source.serialize();
    EXPECT_THROW(source.learn_one(r), std::invalid_argument);
    EXPECT_EQ(source.serialize(), before);
}

// Values near the float's limit make the forward pass overflow or the
// gradients huge; the steps they would spoil are skipped, and the network
// keeps finite weights and head weights and goes on learning.
TEST(OnlineNetwork, NoRecordLeavesAWeightThatIsNotFinite) {
    for (const float v : {3e38f, -3e38f, 1e30f, -1e30f}) {
        SCOPED_TRACE(v);
        ONNModel m(3, onn_config(2, 4, 3));
        // The huge value comes once alone among ordinary ones and once in every input, each with
        // all three labels, so that different heads and units meet it. These records are accepted,
        // since the values are finite; only the steps they would spoil are left out.
        for (const auto& values : {std::vector<float>{v, 0.2f, 0.3f}, std::vector<float>{v, v, v}})
            for (const float label : {0.0f, 1.0f, 2.0f}) m.learn_one(record(values, label));
        EXPECT_TRUE(all_finite(m.network.parameters()));
        EXPECT_TRUE(all_finite(m.network.alpha()));
        const std::vector<float> after = m.network.parameters();
        for (std::size_t i = 0; i < 5; ++i) m.learn_one(row(i));
        EXPECT_NE(m.network.parameters(), after);
        EXPECT_TRUE(all_finite(m.network.parameters()));
    }
}

// The class goes to predicted_class and, as a number, to the score; the
// class probabilities are the softmax of the head-weighted logits, whose
// largest is the class.
TEST(OnlineNetwork, PredictionsGiveTheClassAndItsProbabilities) {
    ONNModel m(3, onn_config(2, 4, 3));
    // Trained on rows 0 to 29 and asked about rows 40 to 49, so the predictions are for records it
    // has not learned.
    for (std::size_t i = 0; i < 30; ++i) m.learn_one(row(i));
    for (std::size_t i = 40; i < 50; ++i) {
        output::Output o;
        m.predict_one(row(i), o);
        const std::vector<float> logits = m.network.scores(row(i).numeric, 1);
        ASSERT_EQ(logits.size(), 3u);
        ASSERT_EQ(o.class_probabilities_size(), 3);
        double total = 0.0;
        for (const float l : logits) total += std::exp(static_cast<double>(l));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(o.class_probabilities(k), std::exp(static_cast<double>(logits[k])) / total, 1e-6) << k;
        // max_element returns the first of equal logits, so a tie would go to the lower class. The
        // class is checked in the output message, in the score and in the network's own predict.
        const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
        EXPECT_EQ(o.predicted_class(), best);
        EXPECT_EQ(o.score(), static_cast<float>(best));
        EXPECT_EQ(m.network.predict(row(i).numeric, 1), std::vector<int64_t>{best});
    }
    EXPECT_EQ(m.get_struct_pack_id(), 0xaca17b64u);
    EXPECT_EQ(head_id(m.serialize()), 0xaca17b65u);
}

// Settings with which the network could never learn are refused when it is
// built, naming the setting, its value and its range; the values next to
// them build and learn.
TEST(OnlineNetwork, SettingsThatCouldNeverLearnAreRefusedByName) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        std::function<void(config::ONNConfig&)> change;
        const char* text;  // the message holds it; nullptr: accepted
    } cases[] = {
        {"no hidden layer", [](auto& c) { c.set_max_num_hidden_layers(0); }, "maxNumHiddenLayers must be in [1, 1024], got 0"},
        {"no units", [](auto& c) { c.set_qtd_neuron_hidden_layer(0); }, "qtdNeuronHiddenLayer must be in [1, 65536], got 0"},
        {"no class", [](auto& c) { c.set_n_classes(0); }, "nClasses must be in [2, 65536], got 0"},
        {"one class", [](auto& c) { c.set_n_classes(1); }, "nClasses must be in [2, 65536], got 1"},
        {"a negative b", [](auto& c) { c.set_b(-0.5f); }, "b must be a finite number in [0, inf), got -0.5"},
        {"b NaN", [=](auto& c) { c.set_b(nan); }, "b must be a finite number in [0, inf), got nan"},
        {"b infinite", [=](auto& c) { c.set_b(inf); }, "b must be a finite number in [0, inf), got inf"},
        {"n 0", [](auto& c) { c.set_n(0.0f); }, "n must be a finite number above 0, got 0"},
        {"a negative n", [](auto& c) { c.set_n(-0.01f); }, "n must be a finite number above 0, got -0.01"},
        {"n infinite", [=](auto& c) { c.set_n(inf); }, "n must be a finite number above 0, got inf"},
        {"s infinite", [=](auto& c) { c.set_s(inf); }, "s must be a finite number, got inf"},
        {"one hidden layer of one unit, 2 classes", [](auto& c) { c.set_max_num_hidden_layers(1), c.set_qtd_neuron_hidden_layer(1); }, nullptr},
        {"b 0", [](auto& c) { c.set_b(0.0f); }, nullptr},
        {"b 1", [](auto& c) { c.set_b(1.0f); }, nullptr},
        {"s 0", [](auto& c) { c.set_s(0.0f); }, nullptr},
        {"a tiny n", [](auto& c) { c.set_n(1e-30f); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes this valid setup of 2 hidden layers, 4 units and 2 classes. The
        // messages use their own spelling of the setting names and start with "ONN: ", and they
        // are compared whole.
        config::ONNConfig config = onn_config(2, 4, 2);
        c.change(config);
        if (c.text != nullptr) {
            try {
                ONNModel m(3, config);
                // A build that succeeds is recorded as a failure, but the loop goes on, so one run
                // reports every setting that slipped through.
                ADD_FAILURE() << "built";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), std::string("ONN: ") + c.text);
            }
            continue;
        }
        ONNModel m(3, config);
        for (std::size_t i = 0; i < 5; ++i) ASSERT_NO_THROW(m.learn_one(row(i)));
        output::Output o;
        ASSERT_NO_THROW(m.predict_one(row(7), o));
        EXPECT_EQ(o.class_probabilities_size(), 2);
    }
    // Left out, the sizes are 0, and refused; a negative size too.
    EXPECT_THROW(ONNModel(3, config::ONNConfig{}), std::invalid_argument);
    EXPECT_THROW(ONNModel(3, onn_config(-1, 4, 2)), std::invalid_argument);
}

TEST(OnlineNetwork, ACloneLearnsApartAndTwoBuildsDiffer) {
    ONNModel m(3, onn_config(2, 4, 2));
    std::unique_ptr<Model> copy(m.clone());
    EXPECT_TRUE(*copy == m);
    // Copies of libtorch tensors share their storage. If clone did not copy the weights
    // themselves, this step would move m too and the two would still be equal.
    copy->learn_one(row(1));
    EXPECT_FALSE(*copy == m);
    // Every build draws its own random weights, so the same settings do not give equal networks.
    EXPECT_FALSE(ONNModel(3, onn_config(2, 4, 2)) == m);
}

TEST(OnlineNetwork, ShortLayerImagesAreRefusedBeforeTheyAreRead) {
    ONNModel m(3, onn_config(3, 4, 2));
    m.serialize_hooks();
    // One of the three head images is removed, while the setting for the number of hidden layers
    // still says three. The load has to compare the counts before it reads the third image, and it
    // must report this with its own error type; any other exception would fail the test.
    m.network.output_layers_state.pop_back();
    try {
        Model::deserialize(ko::persist::to_bytes(m));
        FAIL() << "loaded";
    } catch (const ko::persist::load_error& e) {
        EXPECT_EQ(e.error(), struct_pack::err_code::invalid_buffer);
    }
}

}  // namespace
