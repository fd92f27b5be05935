#pragma once

// Helpers shared by the libtorch sources of the networks.

#include <torch/csrc/autograd/engine.h>
#include <torch/torch.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace ko::neural::detail {

// Runs `f`, turning the tensor library's errors into std::runtime_error with
// its message alone (no backtrace).
template <class F>
decltype(auto) guarded(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const c10::Error& e) {
        throw std::runtime_error(e.what_without_backtrace());
    }
}

// Back-propagates a scalar loss on the calling thread through the library's
// base autograd engine. Tensor::backward goes through the default engine,
// which in a process that has imported torch's Python module refuses to run
// while the interpreter lock is held, as it is during a call from Python.
inline void backward(const torch::Tensor& loss, bool keep_graph) {
    const torch::autograd::edge_list roots{torch::autograd::impl::gradient_edge(loss)};
    const torch::autograd::variable_list seeds{torch::ones_like(loss)};
    torch::autograd::Engine::get_base_engine().execute(roots, seeds, keep_graph, /*create_graph=*/false,
                                                       /*accumulate_grad=*/true);
}

template <class T>
std::string save_image(const T& value) {
    std::ostringstream out;
    torch::save(value, out);
    return std::move(out).str();
}

inline std::string save_archive(torch::serialize::OutputArchive& archive) {
    std::ostringstream out;
    archive.save_to(out);
    return std::move(out).str();
}

inline void open_archive(torch::serialize::InputArchive& archive, const std::string& image) {
    std::istringstream in(image);
    archive.load_from(in);
}

// A Linear layer from `in` to `out` (with a bias when `bias`) holding the
// weight and bias stored in `archive`. The stored tensors are checked against
// these shapes before the layer is made, so a damaged size never allocates.
// Throws std::runtime_error.
inline torch::nn::Linear read_linear(torch::serialize::InputArchive& archive, int64_t in, int64_t out, bool bias,
                                     const char* what) {
    const auto refuse = [&] {
        throw std::runtime_error(std::string("stored ") + what + " does not have the network's shape");
    };
    if (in < 0 || out < 0) refuse();
    torch::Tensor weight, stored_bias;
    if (!archive.try_read("weight", weight) || !weight.defined() || weight.dim() != 2 || weight.size(0) != out ||
        weight.size(1) != in || !weight.is_floating_point())
        refuse();
    const bool has_bias = archive.try_read("bias", stored_bias) && stored_bias.defined();
    if (has_bias != bias) refuse();
    if (bias && (stored_bias.dim() != 1 || stored_bias.size(0) != out || !stored_bias.is_floating_point())) refuse();
    torch::nn::Linear layer(torch::nn::LinearOptions(in, out).bias(bias));
    torch::NoGradGuard no_grad;
    layer->weight.copy_(weight);
    if (bias) layer->bias.copy_(stored_bias);
    return layer;
}

inline torch::nn::Linear read_linear(const std::string& image, int64_t in, int64_t out, bool bias, const char* what) {
    torch::serialize::InputArchive archive;
    open_archive(archive, image);
    return read_linear(archive, in, out, bias, what);
}

}  // namespace ko::neural::detail
