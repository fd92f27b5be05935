// The contract checks (contract.hpp) over the neural networks.

#include "contract.hpp"

#if KOLVANE_WITH_TORCH

#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"

namespace ko::testing {

namespace samples {

// Two classes split by the sign of x0 - x1, with a few text and key fields
// that the networks carry along unread.
inline input_data two_class_record(std::size_t i) {
    // The two waves run at different rates, so the order of a and b keeps changing. At i = 0 they
    // are 0 and 1, giving class 0; at i = 1 about 0.64 and 0.27, giving class 1.
    const float a = std::sin(0.7f * static_cast<float>(i)), b = std::cos(1.3f * static_cast<float>(i));
    // The third value is computed from the first two and adds no information about the class. The
    // label is stored as 0 or 1, which serves as a regression target and as a class index.
    input_data r = labelled({a, b, 0.5f * a * b}, {static_cast<int64_t>(i % 3)}, a > b ? 1.0f : 0.0f);
    r.text = {"t" + std::to_string(i % 4)};
    r.key = "k" + std::to_string(i);
    return r;
}

inline config::NeuralNetworkConfig nn_config(std::size_t variant) {
    config::NeuralNetworkConfig c;
    // The first pointer is still used after the second add_layers(), so adding a layer must not
    // move the earlier one.
    auto* first = c.add_layers();
    auto* last = c.add_layers();
    // Loss, optimizer, learning rate and the last activation are left unset here, so this variant
    // also covers the defaults; its name gives them as mse and sgd.
    if (variant == 0) {
        first->set_output_size(6);
        first->set_activation("tanh");
        last->set_output_size(1);
        c.set_batch_size(4);
    } else {
        first->set_output_size(3);
        first->set_activation("relu");
        // The layer is 3 wide like the input, so the sizes on both sides of the skip agree.
        // Another output size here would break that.
        first->add_residual_connections(0);
        // Two outputs, one for each label that two_class_record() gives.
        last->set_output_size(2);
        last->set_activation("softmax");
        c.set_loss_function("nll");
        c.set_optimizer("adam");
        c.set_batch_size(5);
        c.set_learning_rate(0.05f);
    }
    return c;
}

}  // namespace samples

template <>
struct Sample<NNModel> {
    static constexpr std::string_view name = "NNModel";
    static constexpr const char* variants[] = {"3-6-1, mse, sgd, batches of 4",
                                               "3-3-2 with a skip, softmax, nll, adam, batches of 5"};
    static std::unique_ptr<NNModel> make(std::size_t variant) {
        return std::make_unique<NNModel>(samples::nn_config(variant), 3);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::two_class_record(i); }
    // 22 leaves a remainder of 2 for batches of 4 and of 5, so two records wait in both variants.
    // A multiple of the batch size would leave no partial batch to store.
    static constexpr std::size_t warm_up = 22;  // ends with records pending
    static constexpr std::size_t follow_up = 13;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 1.0f)},
                {"four numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.0f)}};
    }
    // The state as stored after the hooks ran, with one change.
    template <class F>
    static std::function<std::string(NNModel&)> stored(F change) {
        // The hooks run first because they write the live network into its stored form; a change
        // made earlier could be overwritten. Capturing by value keeps the change alive after
        // stored() has returned.
        return [change](NNModel& m) {
            m.serialize_hooks();
            change(m);
            return ko::persist::to_bytes(m);
        };
    }
    // The names are matched by case: "Adam" and "MSE" count as unknown, although nn_config() uses
    // "adam".
    static std::vector<BadState<NNModel>> bad_states() {
        return {
            {"an input dropout above 1", stored([](NNModel& m) { m.network.dropout = 1.5; })},
            {"a negative learning rate", stored([](NNModel& m) { m.network.learning_rate = -0.1; })},
            {"an unknown optimizer", stored([](NNModel& m) { m.network.optimizer = "Adam"; })},
            {"an unknown loss", stored([](NNModel& m) { m.network.loss_function = "MSE"; })},
            {"a layer whose modules are not an archive", stored([](NNModel& m) {
                 // The layer is unpacked, altered and packed again, so its own bytes still load
                 // and the fault sits one level deeper, in the module archive.
                 NN_layer layer;
                 ko::persist::load_into(m.network.layer_states[1], layer);
                 layer.seq_state = "not an archive";
                 m.network.layer_states[1] = ko::persist::to_bytes(layer);
             })},
            {"a missing first layer",
             stored([](NNModel& m) { m.network.layer_states.erase(m.network.layer_states.begin()); })},
            {"a damaged optimizer state", stored([](NNModel& m) { m.network.optimizer_state = "not an archive"; })},
        };
    }
};

template <>
struct Sample<ONNModel> {
    static constexpr std::string_view name = "ONNModel";
    static constexpr const char* variants[] = {"3 features, 2 hidden layers of 4, 2 classes",
                                               "3 features, 1 hidden layer of 5, 3 classes, b 0.5"};
    static std::unique_ptr<ONNModel> make(std::size_t variant) {
        config::ONNConfig c;
        c.set_max_num_hidden_layers(variant == 0 ? 2 : 1);
        c.set_qtd_neuron_hidden_layer(variant == 0 ? 4 : 5);
        // The records carry labels 0 and 1 only, so the third class of variant 1 is never seen in
        // training.
        c.set_n_classes(variant == 0 ? 2 : 3);
        // Variant 0 keeps the default b, so both the default and a set value are covered.
        if (variant == 1) c.set_b(0.5f);
        return std::make_unique<ONNModel>(3, c);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::two_class_record(i); }
    static constexpr std::size_t warm_up = 20;
    static constexpr std::size_t follow_up = 10;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 1.0f)}};
    }
    template <class F>
    static std::function<std::string(ONNModel&)> stored(F change) {
        // Same order as for NNModel: hooks, then the change, then the bytes.
        return [change](ONNModel& m) {
            m.serialize_hooks();
            change(m);
            return ko::persist::to_bytes(m);
        };
    }
    // The first two cases drop an image and keep the counts, the next two change a count and keep
    // the images. The width 7 differs from the 4 and 5 of the variants, so it is wrong for either.
    static std::vector<BadState<ONNModel>> bad_states() {
        return {
            {"a head image missing", stored([](ONNModel& m) { m.network.output_layers_state.pop_back(); })},
            {"a hidden layer image missing", stored([](ONNModel& m) { m.network.hidden_layers_state.pop_back(); })},
            {"a negative layer count", stored([](ONNModel& m) { m.network.max_num_hidden_layers = -1; })},
            {"wider hidden layers than the images", stored([](ONNModel& m) { m.network.qtd_neuron_hidden_layer = 7; })},
            {"head weights cut short", stored([](ONNModel& m) { m.network.alpha_state.resize(10); })},
        };
    }
};

namespace {

KO_CONTRACT_CLASSES(Model, ONNModel, NNModel);

}  // namespace
}  // namespace ko::testing

#endif  // KOLVANE_WITH_TORCH
