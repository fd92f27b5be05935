// The online network trained by hedge backpropagation, on libtorch.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/neural/core.hpp"
#include "torch_support.hpp"

namespace ko::neural {

namespace {

using detail::guarded;

// A chain of hidden layers in which each one feeds both the next layer and a head of its own; the
// prediction is the sum of the heads' scores weighted by alpha_. The constructor stores only the
// sizes, so build, load or clone has to fill the layers before any other call. Learning moves the
// weights by gradients and alpha_ by the loss of each head.
class TorchHedgeNet final : public HedgeNet {
public:
    TorchHedgeNet(int32_t features, int32_t layers, int32_t width, int32_t classes)
        : features_(features), layers_(layers), width_(width), classes_(classes) {}

    // Freshly initialised layers; alpha 1 / (L + 1) each.
    void build() {
        if (layers_ < 0) throw std::length_error("a negative number of hidden layers");
        // The first hidden layer is made even when layers_ is 0, so such a network has one hidden
        // layer and no heads. load expects the same count.
        hidden_.emplace_back(torch::nn::LinearOptions(features_, width_));
        for (int32_t i = 1; i < layers_; ++i) hidden_.emplace_back(torch::nn::LinearOptions(width_, width_));
        for (int32_t i = 0; i < layers_; ++i) heads_.emplace_back(torch::nn::LinearOptions(width_, classes_));
        // With 4 layers each weight is 0.2 and the sum is 0.8; the first successful partial_fit
        // brings the sum to 1.
        alpha_ = torch::full({layers_}, static_cast<float>(1.0 / (layers_ + 1.0)), torch::kFloat);
    }

    std::unique_ptr<HedgeNet> clone() const override {
        return guarded([&] {
            auto net = std::make_unique<TorchHedgeNet>(features_, layers_, width_, classes_);
            // Everything is copied deeply, so learning on one network leaves the other alone.
            // build is not called, as it would add fresh layers in front of the copies.
            net->alpha_ = alpha_.detach().clone();
            for (const auto& layer : hidden_)
                net->hidden_.push_back(std::dynamic_pointer_cast<torch::nn::LinearImpl>(layer->clone()));
            for (const auto& head : heads_)
                net->heads_.push_back(std::dynamic_pointer_cast<torch::nn::LinearImpl>(head->clone()));
            return std::unique_ptr<HedgeNet>(std::move(net));
        });
    }

    // The whole step is worked out aside and taken only when every loss and
    // gradient is usable (detail::usable_gradient) and every new weight and head
    // weight is a finite number; otherwise nothing changes.
    //
    // One backward pass of the sum of the heads' losses gives every gradient
    // the step needs: head i's loss is the only one that reaches head i, and
    // hidden layer j receives the sum of the gradients of the losses of heads
    // j and above, the very sum the step moves it along (weighted by the
    // weight of head j). One pass per head would give the same sums at a cost
    // that grows with the square of the depth.
    bool partial_fit(std::span<const float> x, float label, float b, float n, float alpha_floor) override {
        return guarded([&] {
            const int64_t L = layers_;
            const std::size_t heads = static_cast<std::size_t>(L);
            if (L < 1) throw std::runtime_error("a network without heads cannot learn");
            const torch::Tensor X = row(x);
            // Leftover gradients would be added to those of this record.
            zero_grad(true);
            const torch::Tensor P = forward(X);
            // The L heads' answers to the single record are treated as a batch of L rows, so the
            // label is repeated L times. The conversion truncates it to a class index.
            const torch::Tensor y = torch::full({L}, label, torch::kFloat).to(torch::kLong);
            // Each head's cross-entropy against the class, one per head.
            const torch::Tensor losses = torch::nn::functional::cross_entropy(
                P.view({L, classes_}), y, torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone));
            // The values are copied out here because the hedge update needs the losses of the
            // weights as they were before the step.
            const torch::Tensor loss_copy = losses.detach().to(torch::kFloat).contiguous();
            const std::vector<float> loss_values(loss_copy.data_ptr<float>(), loss_copy.data_ptr<float>() + L);
            // An overflowing forward pass, or a class that is the loss's
            // ignore index, gives a loss that is not a finite number.
            for (const float loss : loss_values)
                if (!std::isfinite(loss)) return false;
            detail::backward(losses.sum(), /*keep_graph=*/false);
            // From here on the arithmetic on weights must not be recorded for differentiation; the
            // guard stands after the backward pass, which needed the recorded graph.
            torch::NoGradGuard no_grad;
            bool usable = true;
            std::vector<torch::Tensor> head_w(heads), head_b(heads), hidden_w(heads), hidden_b(heads);
            auto alpha = alpha_.accessor<float, 1>();
            for (std::size_t k = 0; k < heads; ++k) {
                auto& head = heads_[k];
                auto& layer = hidden_[k];
                // The step uses the head's weight from before the hedge update: with n = 0.01 and
                // a weight of 0.2 both the head and its hidden layer move by 0.002 times their
                // gradients.
                const double step = static_cast<double>(n) * static_cast<double>(alpha[static_cast<int64_t>(k)]);
                usable = usable && detail::usable_gradient(head->weight.grad()) &&
                         detail::usable_gradient(head->bias.grad()) && detail::usable_gradient(layer->weight.grad()) &&
                         detail::usable_gradient(layer->bias.grad());
                // The subtractions below run only on gradients that passed the check.
                if (!usable) break;
                head_w[k] = head->weight.data() - step * head->weight.grad();
                head_b[k] = head->bias.data() - step * head->bias.grad();
                hidden_w[k] = layer->weight.data() - step * layer->weight.grad();
                hidden_b[k] = layer->bias.data() - step * layer->bias.grad();
            }
            // The new weights are already held in tensors of their own, so the gradients can be
            // dropped on the refusing path and on the successful one alike.
            zero_grad(true);
            if (!usable) return false;
            // The hedge update: each head's weight times b^loss, floored, then
            // renormalised.
            torch::Tensor next_alpha = alpha_.clone();
            auto next = next_alpha.accessor<float, 1>();
            float z = 0.0f;
            // With weights 0.5 and 0.5, b = 0.99 and losses 0.5 and 2, the products are 0.4975 and
            // 0.4901, z is 0.9875 and the new weights are about 0.504 and 0.496. The head with the
            // smaller loss gains. The floor is applied before the division, so a weight can end
            // below it when z exceeds 1.
            for (int64_t i = 0; i < L; ++i) {
                const float loss = loss_values[static_cast<std::size_t>(i)];
                next[i] = static_cast<float>(next[i] * std::pow(static_cast<double>(b), static_cast<double>(loss)));
                if (alpha_floor > next[i]) next[i] = alpha_floor;
                z += next[i];
            }
            next_alpha.div_(z);
            // This also catches z = 0, which happens when every product underflows and the floor
            // is 0: the division then gives NaN and the step is refused.
            usable = detail::all_finite(next_alpha);
            for (std::size_t k = 0; usable && k < heads; ++k)
                usable = detail::all_finite(head_w[k]) && detail::all_finite(head_b[k]) &&
                         detail::all_finite(hidden_w[k]) && detail::all_finite(hidden_b[k]);
            if (!usable) return false;
            // Nothing in the network has changed up to this point. copy_ writes into the existing
            // tensors, so the modules keep their parameter objects.
            for (std::size_t k = 0; k < heads; ++k) {
                heads_[k]->weight.data().copy_(head_w[k]);
                heads_[k]->bias.data().copy_(head_b[k]);
                hidden_[k]->weight.data().copy_(hidden_w[k]);
                hidden_[k]->bias.data().copy_(hidden_b[k]);
            }
            alpha_ = next_alpha;
            return true;
        });
    }

    // Returns the raw weighted scores, without a softmax, row after row with classes_ values in
    // each.
    std::vector<float> scores(std::span<const float> x, int64_t rows) const override {
        return guarded([&] {
            torch::NoGradGuard no_grad;
            if (rows < 1 || x.size() % static_cast<std::size_t>(rows) != 0)
                throw std::invalid_argument("the values do not fill the rows");
            const torch::Tensor X = torch::from_blob(const_cast<float*>(x.data()),
                                                     {rows, static_cast<int64_t>(x.size()) / rows}, torch::kFloat);
            // forward gives {layers, rows, classes}, and the view to {layers, 1, 1} spreads each
            // head's weight over its whole slice before the heads are summed. With weights 0.75
            // and 0.25, head scores of 2 and -2 give 1.5 - 0.5 = 1.
            const torch::Tensor weighted = (alpha_.view({layers_, 1, 1}) * forward(X)).sum(0).contiguous();
            return std::vector<float>(weighted.data_ptr<float>(), weighted.data_ptr<float>() + weighted.numel());
        });
    }

    std::vector<float> alpha() const override {
        return guarded([&] {
            const torch::Tensor a = alpha_.contiguous();
            return std::vector<float>(a.data_ptr<float>(), a.data_ptr<float>() + a.numel());
        });
    }
    std::vector<float> parameters() const override {
        return guarded([&] {
            std::vector<float> out;
            const auto append = [&](const torch::Tensor& p) {
                const torch::Tensor flat = p.detach().to(torch::kFloat).contiguous().reshape({-1});
                out.insert(out.end(), flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
            };
            // All hidden layers come before all heads, each as its weight and then its bias, so
            // the position of a value depends on the sizes of the network.
            for (const auto& layer : hidden_) append(layer->weight), append(layer->bias);
            for (const auto& head : heads_) append(head->weight), append(head->bias);
            return out;
        });
    }
    std::string alpha_image() const override { return guarded([&] { return detail::save_image(alpha_); }); }
    std::size_t hidden_count() const override { return hidden_.size(); }
    std::size_t head_count() const override { return heads_.size(); }
    // Layers and heads are saved one image each, in the order in which load takes them back.
    std::string hidden_image(std::size_t i) const override {
        return guarded([&] { return detail::save_image(hidden_.at(i)); });
    }
    std::string head_image(std::size_t i) const override {
        return guarded([&] { return detail::save_image(heads_.at(i)); });
    }

    // Exact equality of the head weights and of every layer, without a tolerance. The other
    // network must also be a TorchHedgeNet, since the cast is unchecked.
    bool same_state(const HedgeNet& other_net) const override {
        const auto& other = static_cast<const TorchHedgeNet&>(other_net);
        return guarded([&] {
            if (!torch::equal(alpha_, other.alpha_)) return false;
            const auto same_layers = [](const auto& a, const auto& b) {
                // The sizes are compared first, because the loop indexes both lists by the length
                // of the first.
                if (a.size() != b.size()) return false;
                for (std::size_t i = 0; i < a.size(); ++i)
                    if (!torch::equal(a[i]->weight, b[i]->weight) || !torch::equal(a[i]->bias, b[i]->bias))
                        return false;
                return true;
            };
            return same_layers(hidden_, other.hidden_) && same_layers(heads_, other.heads_);
        });
    }

    // Fills a newly constructed network from its images. It appends to the lists, so it must run
    // once and without build before it.
    void load(const std::string& alpha_image, const std::vector<std::string>& hidden_images,
              const std::vector<std::string>& head_images) {
        // Negative sizes are refused before layers_ is cast to an unsigned count.
        if (layers_ < 0 || features_ < 0 || width_ < 0 || classes_ < 0)
            throw std::runtime_error("stored network has negative sizes");
        const std::size_t hidden_wanted = static_cast<std::size_t>(std::max(layers_, 1));
        if (hidden_images.size() != hidden_wanted || head_images.size() != static_cast<std::size_t>(layers_))
            throw std::runtime_error("stored network holds another number of layers");
        torch::Tensor stored;
        {
            detail::check_image(alpha_image);
            std::istringstream in(alpha_image);
            torch::load(stored, in);
        }
        // The shape is checked against layers_ because partial_fit walks alpha_ by that count, and
        // an integer tensor is refused instead of being converted.
        if (!stored.defined() || stored.dim() != 1 || stored.size(0) != layers_ || !stored.is_floating_point())
            throw std::runtime_error("stored head weights do not have the network's shape");
        // partial_fit reads the weights through a float accessor, which rejects other types, so a
        // stored double is converted here.
        alpha_ = stored.to(torch::kFloat).contiguous().clone();
        // Only the first hidden layer takes the record's features; the later ones take the width
        // of the layer before them.
        for (std::size_t i = 0; i < hidden_images.size(); ++i)
            hidden_.push_back(detail::read_linear(hidden_images[i], i == 0 ? features_ : width_, width_, true,
                                                  "hidden layer"));
        for (const std::string& image : head_images)
            heads_.push_back(detail::read_linear(image, width_, classes_, true, "head"));
    }

private:
    torch::Tensor row(std::span<const float> x) const {
        // The tensor borrows the span's memory, so it is valid only while the caller's values are.
        return torch::from_blob(const_cast<float*>(x.data()), {1, static_cast<int64_t>(x.size())}, torch::kFloat);
    }

    // Returns the heads' outputs stacked as {layers, rows, classes}. Each layer works on the
    // rectified output of the one before, so a later head sees a deeper representation. A network
    // without heads leaves nothing to stack, and the library throws.
    torch::Tensor forward(const torch::Tensor& x) const {
        std::vector<torch::Tensor> outputs;
        torch::Tensor h = torch::relu(hidden_[0]->forward(x));
        if (layers_ > 0) outputs.push_back(heads_[0]->forward(h));
        for (int32_t i = 1; i < layers_; ++i) {
            h = torch::relu(hidden_[static_cast<std::size_t>(i)]->forward(h));
            outputs.push_back(heads_[static_cast<std::size_t>(i)]->forward(h));
        }
        return torch::stack(outputs);
    }

    void zero_grad(bool set_to_none) {
        for (auto& layer : hidden_) layer->zero_grad(set_to_none);
        for (auto& head : heads_) head->zero_grad(set_to_none);
    }

    int32_t features_, layers_, width_, classes_;
    // One float weight per head, in the order of heads_.
    torch::Tensor alpha_;
    mutable std::vector<torch::nn::Linear> hidden_;  // a forward pass is const in effect
    mutable std::vector<torch::nn::Linear> heads_;
};

}  // namespace

// The sizes are stored first and build then makes the layers from them. If it throws, the
// unfinished network is destroyed and the caller gets none.
std::unique_ptr<HedgeNet> HedgeNet::create(int32_t features, int32_t layers, int32_t width, int32_t classes) {
    return guarded([&] {
        auto net = std::make_unique<TorchHedgeNet>(features, layers, width, classes);
        net->build();
        return std::unique_ptr<HedgeNet>(std::move(net));
    });
}

// The sizes come from the caller and the images are checked against them, so a mismatch throws and
// the partly filled network is discarded.
std::unique_ptr<HedgeNet> HedgeNet::load(int32_t features, int32_t layers, int32_t width, int32_t classes,
                                         const std::string& alpha_image, const std::vector<std::string>& hidden_images,
                                         const std::vector<std::string>& head_images) {
    return guarded([&] {
        auto net = std::make_unique<TorchHedgeNet>(features, layers, width, classes);
        net->load(alpha_image, hidden_images, head_images);
        return std::unique_ptr<HedgeNet>(std::move(net));
    });
}

}  // namespace ko::neural
