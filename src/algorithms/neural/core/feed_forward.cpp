// The configurable feed-forward network on libtorch: the activation table,
// the losses and optimizers by name, and the network itself.
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/neural/core.hpp"
#include "torch_support.hpp"

namespace ko::neural {

namespace {

using detail::guarded;

// One module instance per activation, shared by every layer of every network
// that names it: none of them has parameters or buffers.
const std::map<std::string, torch::nn::AnyModule>& activations() {
    // A function-local static is built at the first call, so the table is complete for whichever
    // caller comes first, including one that runs during static initialisation.
    static const std::map<std::string, torch::nn::AnyModule> table = [] {
        std::map<std::string, torch::nn::AnyModule> t;
        t.emplace("elu", torch::nn::AnyModule(torch::nn::ELU(torch::nn::ELUOptions().alpha(1.0))));
        t.emplace("leakyRelu",
                  torch::nn::AnyModule(torch::nn::LeakyReLU(torch::nn::LeakyReLUOptions().negative_slope(0.01))));
        t.emplace("logSigmoid", torch::nn::AnyModule(torch::nn::LogSigmoid()));
        t.emplace("relu", torch::nn::AnyModule(torch::nn::ReLU(torch::nn::ReLUOptions(false))));
        t.emplace("sigmoid", torch::nn::AnyModule(torch::nn::Sigmoid()));
        t.emplace("tanh", torch::nn::AnyModule(torch::nn::Tanh()));
        // Dimension 1 runs across a row's outputs, so each record's values sum to 1 independently
        // of the other rows in the batch.
        t.emplace("softmax", torch::nn::AnyModule(torch::nn::Softmax(torch::nn::SoftmaxOptions(1))));
        // The identity fills slot "1" of a layer without an activation, so the sequence has the
        // same three children whatever the name.
        t.emplace("none", torch::nn::AnyModule(torch::nn::Identity()));
        return t;
    }();
    return table;
}

// Built while the library loads, before any network exists.
[[maybe_unused]] const auto& kActivations = activations();

using Loss = std::function<torch::Tensor(torch::Tensor&, torch::Tensor&)>;

// Class indices per row: the labels truncated to integers, one dimension.
torch::Tensor class_targets(const torch::Tensor& y) { return y.to(torch::kLong).reshape({-1}); }

// Picks the loss that partial_fit calls with the network's output and a target column of shape {n,
// 1}. The choice has to match the last activation: cross_entropy takes raw scores, nll takes log
// probabilities, and bce and focal_loss take probabilities. The two class losses turn the column
// into indices, the others compare it with the output element by element. An unknown name throws.
Loss get_loss(const std::string& name) {
    if (name == "l1") return [](torch::Tensor& p, torch::Tensor& y) { return torch::nn::L1Loss()(p, y); };
    if (name == "mse") return [](torch::Tensor& p, torch::Tensor& y) { return torch::nn::MSELoss()(p, y); };
    if (name == "cross_entropy")
        return [](torch::Tensor& p, torch::Tensor& y) {
            // A row labelled -100 is left out of the mean, both here and in nll.
            return torch::nn::CrossEntropyLoss(torch::nn::CrossEntropyLossOptions().ignore_index(-100))(
                p, class_targets(y));
        };
    if (name == "nll")
        return [](torch::Tensor& p, torch::Tensor& y) {
            return torch::nn::NLLLoss(torch::nn::NLLLossOptions().ignore_index(-100))(p, class_targets(y));
        };
    if (name == "poisson_nll")
        return [](torch::Tensor& p, torch::Tensor& y) {
            // With log_input the network's output is the logarithm of the rate, and the loss is
            // exp(p) - y * p. An output of 1 with the target 2 gives 2.718 - 2 = 0.718.
            return torch::nn::PoissonNLLLoss(
                torch::nn::PoissonNLLLossOptions().log_input(true).full(false).eps(1e-8))(p, y);
        };
    if (name == "bce") return [](torch::Tensor& p, torch::Tensor& y) { return torch::nn::BCELoss()(p, y); };
    if (name == "focal_loss") {
        const float alpha = 0.25f, gamma = 2.0f;
        // For a target of 1, p_t is the output itself, and for a target of 0 it is one minus the
        // output. The squared factor shrinks the share of rows already predicted well: p_t = 0.9
        // gives 0.25 * 0.01 * 0.105 = 0.00026, while p_t = 0.1 gives 0.25 * 0.81 * 2.303 = 0.466.
        return [alpha, gamma](torch::Tensor& p, torch::Tensor& y) {
            // p_t is kept off 0 and 1: one saturated output would otherwise
            // make the loss infinite and every parameter NaN for good.
            const torch::Tensor p_t = (p * y + (1 - p) * (1 - y)).clamp(1e-7, 1 - 1e-7);
            const torch::Tensor term =
                -static_cast<double>(alpha) * torch::pow(1 - p_t, static_cast<double>(gamma)) * torch::log(p_t);
            return term.mean();
        };
    }
    throw std::runtime_error("No such loss function: " + name);
}

// The tensors in the vector are handles to the network's own parameters, so a step changes the
// layers directly. Only the learning rate is set; the other options keep the library's defaults.
std::unique_ptr<torch::optim::Optimizer> get_optimizer(const std::string& name, std::vector<torch::Tensor> parameters,
                                                       double learning_rate) {
    if (name == "sgd")
        return std::make_unique<torch::optim::SGD>(std::move(parameters), torch::optim::SGDOptions(learning_rate));
    if (name == "adam")
        return std::make_unique<torch::optim::Adam>(std::move(parameters), torch::optim::AdamOptions(learning_rate));
    throw std::runtime_error("No such optimizer: " + name);
}

// linear and dropout are handles to the same modules that seq runs, kept so that they can be
// reached by type instead of by position in the sequence. Both are null until append fills them.
struct Layer {
    LayerSettings settings;
    torch::nn::Sequential seq;  // "0" Linear, "1" the shared activation, "2" Dropout
    torch::nn::Linear linear{nullptr};
    torch::nn::Dropout dropout{nullptr};
};

// The reference points into the static table and stays valid after the call.
const torch::nn::AnyModule& activation_module(const std::string& name) {
    const auto& table = activations();
    const auto it = table.find(name);
    if (it == table.end()) throw std::runtime_error("No such activation: " + name);
    return it->second;
}

// A network that grows by add_layer and learns one batch at a time. Layers come first, then
// set_optimizer, because the optimizer holds only the parameters that exist when it is made: a
// layer added later would get gradients but no steps. load_optimizer_state comes after both, since
// it needs the optimizer, its name and the final list of parameters.
class TorchFeedForward final : public FeedForward {
public:
    explicit TorchFeedForward(double p) : input_dropout_(torch::nn::DropoutOptions(p)) {}

    void add_layer(const LayerSettings& s) override {
        guarded([&] {
            // The name is looked up before anything is built, so an unknown activation throws and
            // leaves the network as it was.
            const auto& activation = activation_module(s.activation);
            torch::nn::Linear linear(torch::nn::LinearOptions(s.input_size, s.output_size).bias(s.use_bias));
            append(s, linear, activation);
        });
    }

    void add_layer(const LayerSettings& s, const std::string& image) override {
        guarded([&] {
            const auto& activation = activation_module(s.activation);
            torch::serialize::InputArchive archive, first;
            detail::open_archive(archive, image);
            // Child "0" is the linear map, the one part of a layer with parameters. The activation
            // and the dropout are rebuilt from the settings, so those must be stored alongside the
            // image.
            if (!archive.try_read("0", first)) throw std::runtime_error("stored layer holds no linear map");
            append(s, detail::read_linear(first, s.input_size, s.output_size, s.use_bias, "layer"), activation);
        });
    }

    void set_loss(const std::string& name) override { loss_ = get_loss(name); }

    void set_optimizer(const std::string& name, double learning_rate) override {
        guarded([&] {
            // The new optimizer starts without any state, so moments gathered by an earlier one
            // are dropped. The name changes only after the construction succeeded and so agrees
            // with the optimizer held.
            optimizer_ = get_optimizer(name, all_parameters(), learning_rate);
            optimizer_name_ = name;
        });
    }

    // The optimizer's state is stored per parameter, by the parameter's
    // position: the library's own archive keys it by memory address, which
    // would make two saves of one state differ.
    void load_optimizer_state(const std::string& image) override {
        guarded([&] {
            torch::serialize::InputArchive archive;
            detail::open_archive(archive, image);
            const auto parameters = all_parameters();
            for (std::size_t k = 0; k < parameters.size(); ++k) {
                torch::serialize::InputArchive entry;
                // optimizer_image writes no entry for a parameter without a state, so a gap in the
                // positions is valid and the optimizer starts that parameter afresh.
                if (!archive.try_read(std::to_string(k), entry)) continue;
                const torch::Tensor& p = parameters[k];
                std::unique_ptr<torch::optim::OptimizerParamState> state;
                if (optimizer_name_ == "adam") {
                    auto adam = std::make_unique<torch::optim::AdamParamState>();
                    adam->serialize(entry);
                    const auto fits = [&](const torch::Tensor& t) {
                        return !t.defined() || (t.sizes() == p.sizes() && t.scalar_type() == p.scalar_type());
                    };
                    // Adam sets up its averages only for a parameter that has no state at all, so
                    // a state lacking either of them could not be used in a step. max_exp_avg_sq
                    // may be undefined, as it exists only with the amsgrad option.
                    if (!adam->exp_avg().defined() || !adam->exp_avg_sq().defined() || !fits(adam->exp_avg()) ||
                        !fits(adam->exp_avg_sq()) || !fits(adam->max_exp_avg_sq()) || adam->step() < 0)
                        throw std::runtime_error("stored optimizer state does not fit the network");
                    state = std::move(adam);
                } else {
                    auto sgd = std::make_unique<torch::optim::SGDParamState>();
                    sgd->serialize(entry);
                    // Without momentum the buffer is never filled, so an undefined one is
                    // accepted.
                    const torch::Tensor& m = sgd->momentum_buffer();
                    if (m.defined() && (m.sizes() != p.sizes() || m.scalar_type() != p.scalar_type()))
                        throw std::runtime_error("stored optimizer state does not fit the network");
                    state = std::move(sgd);
                }
                // The optimizer looks its state up by the address of the parameter's tensor, so
                // the position from the image is turned back into the address in this process.
                optimizer_->state()[p.unsafeGetTensorImpl()] = std::move(state);
            }
        });
    }

    double input_dropout() const override { return input_dropout_->options.p(); }

    std::string layer_image(std::size_t i) const override {
        return guarded([&] { return detail::save_image(layers_.at(i).seq); });
    }

    std::string optimizer_image() const override {
        return guarded([&] {
            torch::serialize::OutputArchive archive;
            const auto parameters = all_parameters();
            const auto& states = optimizer_->state();
            std::size_t kept = 0;  // parameters with a state: Adam keeps two tensors for each
            // Walking the parameters instead of the state map gives the entries a fixed order and
            // the position keys that load_optimizer_state expects.
            for (std::size_t k = 0; k < parameters.size(); ++k) {
                const auto it = states.find(parameters[k].unsafeGetTensorImpl());
                if (it == states.end()) continue;
                torch::serialize::OutputArchive entry;
                it->second->serialize(entry);
                archive.write(std::to_string(k), entry);
                kept += 2 * detail::expected_image_size({parameters[k]});
            }
            return detail::save_archive(archive, kept);
        });
    }

    // Compares values exactly, without a tolerance. The other network must also be a
    // TorchFeedForward, as the cast does not check it.
    bool same_layer_parameters(std::size_t i, const FeedForward& other) const override {
        return guarded([&] {
            const auto& mine = layers_.at(i).linear->parameters();
            const auto& theirs = static_cast<const TorchFeedForward&>(other).layers_.at(i).linear->parameters();
            // A layer without a bias has one parameter instead of two, so the counts are compared
            // before the loop indexes both lists.
            if (mine.size() != theirs.size()) return false;
            for (std::size_t k = 0; k < mine.size(); ++k)
                if (!torch::equal(mine[k], theirs[k])) return false;
            return true;
        });
    }

    // Layers follow in order, each with its weight row by row and then its bias. A layer from 3
    // inputs to 2 outputs with a bias gives 6 + 2 = 8 values.
    std::vector<float> parameters() const override {
        return guarded([&] {
            std::vector<float> out;
            for (const Layer& layer : layers_)
                for (const torch::Tensor& p : layer.seq->parameters()) {
                    const torch::Tensor flat = p.detach().to(torch::kFloat).contiguous().reshape({-1});
                    out.insert(out.end(), flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
                }
            return out;
        });
    }

    // Neither predict nor partial_fit changes this mode, so the caller sets it before each of
    // them. A prediction with dropout active is random.
    void set_dropout_active(bool active) override {
        input_dropout_->train(active);
        for (Layer& layer : layers_) layer.dropout->train(active);
    }

    std::vector<float> predict(std::span<const float> x, int64_t rows, std::vector<int64_t>& shape) override {
        return guarded([&] {
            torch::NoGradGuard no_grad;
            const torch::Tensor p = forward(input(x, rows)).to(torch::kFloat).contiguous();
            // The values are returned flat, and shape tells how to read them: 2 rows with 3
            // outputs give {2, 3} and 6 values.
            shape.assign(p.sizes().begin(), p.sizes().end());
            return std::vector<float>(p.data_ptr<float>(), p.data_ptr<float>() + p.numel());
        });
    }

    // Takes one optimizer step on the batch and returns true, or returns false with the weights
    // untouched when the loss or a gradient is unusable. A missing optimizer or loss and badly
    // shaped input throw instead.
    bool partial_fit(std::span<const float> x, int64_t rows, std::span<const float> y) override {
        return guarded([&] {
            if (!optimizer_ || !loss_) throw std::runtime_error("the network has no optimizer or loss");
            torch::Tensor X = input(x, rows);
            torch::Tensor Y = torch::from_blob(const_cast<float*>(y.data()), {static_cast<int64_t>(y.size()), 1},
                                               torch::kFloat);
            // The backward pass adds to gradients that are already there, so those of the previous
            // batch have to go first.
            optimizer_->zero_grad(true);
            torch::Tensor p = forward(X);
            torch::Tensor l = loss_(p, Y);
            // An overflowing forward pass gives a loss that is not a finite
            // number, and a step on it would leave NaN weights for good.
            if (!std::isfinite(l.item<float>())) return false;
            detail::backward(l, /*keep_graph=*/false);
            // Every gradient is checked before the step, because the step moves all parameters in
            // one call and could not be undone for some of them. On refusal the gradients are
            // dropped as well.
            for (const torch::Tensor& parameter : all_parameters()) {
                if (detail::usable_gradient(parameter.grad())) continue;
                optimizer_->zero_grad(true);
                return false;
            }
            optimizer_->step();
            return true;
        });
    }

private:
    // Every parameter, in registration order: l_0's weight and bias, l_1's, ...
    std::vector<torch::Tensor> all_parameters() const {
        // This order defines the keys of the optimizer image. With two layers that both have a
        // bias, "2" is the second layer's weight; if the first has none, that weight is "1".
        // Another order would attach stored states to the wrong parameters.
        std::vector<torch::Tensor> out;
        for (const Layer& layer : layers_)
            for (const torch::Tensor& p : layer.seq->parameters()) out.push_back(p);
        return out;
    }

    void append(const LayerSettings& s, torch::nn::Linear linear, const torch::nn::AnyModule& activation) {
        Layer layer;
        layer.settings = s;
        layer.linear = std::move(linear);
        layer.dropout = torch::nn::Dropout(torch::nn::DropoutOptions(s.dropout));
        // The names become the keys of the layer's image, and add_layer reads the linear map back
        // under "0".
        layer.seq->push_back("0", layer.linear);
        layer.seq->push_back("1", activation);
        layer.seq->push_back("2", layer.dropout);
        layers_.push_back(std::move(layer));
    }

    torch::Tensor input(std::span<const float> x, int64_t rows) const {
        // rows is tested first, since zero would make the remainder a division by zero.
        if (rows < 1 || x.size() % static_cast<std::size_t>(rows) != 0)
            throw std::invalid_argument("the values do not fill the rows");
        const int64_t width = static_cast<int64_t>(x.size()) / rows;
        // from_blob borrows the caller's memory without copying it, so the tensor must not outlive
        // the span. Six values in 2 rows become a {2, 3} tensor.
        return torch::from_blob(const_cast<float*>(x.data()), {rows, width}, torch::kFloat);
    }

    // A layer's residual_connections name the layers whose output receives this layer's input. If
    // layer 0 lists 1, its input is kept in sums[1] and added to what layer 1 returns, after that
    // layer's activation and dropout, so the two shapes must allow addition. Several inputs sent
    // to one layer are summed. An index counts only from the current layer onwards, because
    // sums[i] is read as soon as layer i has run.
    torch::Tensor forward(torch::Tensor x) {
        x = input_dropout_->forward(x.reshape({x.size(0), -1}));
        std::vector<torch::Tensor> sums(layers_.size());
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            for (int32_t j : layers_[i].settings.residual_connections) {
                if (j < 0 || static_cast<std::size_t>(j) >= sums.size())
                    throw std::runtime_error("residual connection to a missing layer");
                auto& sum = sums[static_cast<std::size_t>(j)];
                sum = sum.defined() ? sum + x : x.clone();
            }
            torch::Tensor y = layers_[i].seq->forward(x);
            x = sums[i].defined() ? y + sums[i] : y;
        }
        return x;
    }

    torch::nn::Dropout input_dropout_;
    std::vector<Layer> layers_;
    // Null until set_optimizer. Its state is keyed by the addresses of the tensors in layers_.
    std::unique_ptr<torch::optim::Optimizer> optimizer_;
    // Tells load_optimizer_state which type of state to read.
    std::string optimizer_name_;
    Loss loss_;
};

}  // namespace

// The network starts without layers, and in that state forward returns its input after the input
// dropout.
std::unique_ptr<FeedForward> FeedForward::create(double input_dropout) {
    return guarded([&] { return std::unique_ptr<FeedForward>(new TorchFeedForward(input_dropout)); });
}

}  // namespace ko::neural
