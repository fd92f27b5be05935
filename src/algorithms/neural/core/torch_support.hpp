#pragma once

// Helpers shared by the libtorch sources of the networks.

#include <torch/csrc/autograd/engine.h>
#include <torch/torch.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_threads.hpp"
#include "common/openmp_threads.hpp"

namespace ko::neural::detail {

// Whether the tensor library's error reports memory it could not get.
inline bool out_of_memory(const c10::Error& e) {
    if (dynamic_cast<const c10::OutOfMemoryError*>(&e) != nullptr) return true;
    const std::string& text = e.msg();
    return text.find("can't allocate memory") != std::string::npos ||
           text.find("not enough memory") != std::string::npos;
}

// Runs `f` on the engine's threads (ko::engine_threads(); one in a fork's
// child), turning the tensor library's errors into std::runtime_error with
// its message alone (no backtrace), and its failed allocations into
// std::bad_alloc, as the rest of the engine reports them. Every call into
// the tensor library goes through here.
template <class F>
decltype(auto) guarded(F&& f) {
    ko::OpenMPThreads threads(ko::engine_threads());
    try {
        return std::forward<F>(f)();
    } catch (const c10::Error& e) {
        if (out_of_memory(e)) throw std::bad_alloc();
        throw std::runtime_error(e.what_without_backtrace());
    }
}

// Back-propagates a scalar loss on the calling thread through the library's
// base autograd engine. Tensor::backward goes through the default engine,
// which in a process that has imported torch's Python module refuses to run
// while the interpreter lock is held, as it is during a call from Python.
// A loss that needs no gradient (a network without parameters, whose loss
// depends on no weight) has nothing to propagate.
inline void backward(const torch::Tensor& loss, bool keep_graph) {
    if (!loss.requires_grad()) return;
    const torch::autograd::edge_list roots{torch::autograd::impl::gradient_edge(loss)};
    const torch::autograd::variable_list seeds{torch::ones_like(loss)};
    torch::autograd::Engine::get_base_engine().execute(roots, seeds, keep_graph, /*create_graph=*/false,
                                                       /*accumulate_grad=*/true);
}

// The largest gradient a training step takes, 1e19: about the square root of
// the float range, so that the squared gradients Adam keeps, and a step of any
// sensible learning rate, stay floats. Gradients this large come only from
// values near the float's limit or from weights a run-away step already made.
inline constexpr float kLargestGradient = 1e19f;

// Whether every entry of `t` is a finite number below kLargestGradient in
// magnitude; an undefined or empty tensor has no entry that is not.
inline bool usable_gradient(const torch::Tensor& t) {
    if (!t.defined() || t.numel() == 0) return true;
    return t.abs().max().item<float>() < kLargestGradient;  // a NaN fails the comparison
}

// Whether every entry of `t` is a finite number.
inline bool all_finite(const torch::Tensor& t) {
    if (!t.defined() || t.numel() == 0) return true;
    return torch::isfinite(t).all().item<bool>();
}

// Where an archive is written. The library's archive writer must never see
// a write fail: it then throws from the zip writer's callbacks and, while
// unwinding, from its own destructor, which ends the process. So the sink
// takes every write; when its string cannot grow it lets go of what it holds,
// takes the rest without keeping it, and the save then reports the failed
// allocation (std::bad_alloc) once the writer is gone.
class ImageSink {
public:
    // `expected`: the bytes the image is thought to need, reserved at once.
    explicit ImageSink(std::size_t expected) { bytes_.reserve(expected); }

    std::function<std::size_t(const void*, std::size_t)> writer() {
        return [this](const void* data, std::size_t n) noexcept -> std::size_t {
            if (!failed_) {
                try {
                    bytes_.append(static_cast<const char*>(data), n);
                } catch (...) {
                    failed_ = true;
                    std::string().swap(bytes_);
                }
            }
            return n;
        };
    }

    std::string take() {
        if (failed_) throw std::bad_alloc();
        return std::move(bytes_);
    }

private:
    std::string bytes_;
    bool failed_ = false;
};

// The bytes an archive of these tensors takes, about: their data and a
// little for the records around them.
inline std::size_t expected_image_size(const std::vector<torch::Tensor>& tensors) {
    std::size_t bytes = 4096;
    for (const torch::Tensor& t : tensors) bytes += t.defined() ? t.numel() * t.element_size() + 256 : 0;
    return bytes;
}

inline std::string save_archive(torch::serialize::OutputArchive& archive, std::size_t expected) {
    ImageSink sink(expected);
    archive.save_to(sink.writer());
    return sink.take();
}

inline std::string save_image(const torch::Tensor& value) {
    ImageSink sink(expected_image_size({value}));
    torch::save(value, sink.writer());
    return sink.take();
}

template <class M>
std::string save_image(const M& module) {
    ImageSink sink(expected_image_size(module->parameters()));
    torch::save(module, sink.writer());
    return sink.take();
}

// A stored image is a zip archive whose central directory holds each
// record's CRC-32. The uncompressed records (the tensors and pickles) are
// checked against them before the tensor library reads anything: a damaged
// length inside a pickle would make it allocate whatever the length claims.
// A damaged image thus fails here at the cost of one pass over its bytes;
// compressed records (module code) are left to the library's own inflater,
// which checks them. Throws std::runtime_error.
inline void check_image(const std::string& image) {
    const auto refuse = [] { throw std::runtime_error("stored network image is damaged"); };
    const std::size_t n = image.size();
    const auto word = [&](std::size_t at, std::size_t bytes) {
        if (at > n || bytes > n - at) refuse();
        std::uint32_t v = 0;
        std::memcpy(&v, image.data() + at, bytes);  // little-endian, as the stored format
        return v;
    };
    constexpr std::size_t kEndRecord = 22;  // the end-of-directory record without a comment
    if (n < kEndRecord) refuse();
    std::size_t end = n - kEndRecord;
    while (word(end, 4) != 0x06054b50u) {
        if (end == 0 || n - end > kEndRecord + 0xFFFF) refuse();
        --end;
    }
    const std::uint32_t entries = word(end + 10, 2);
    const std::size_t directory = word(end + 16, 4);
    const std::size_t directory_end = directory + word(end + 12, 4);
    if (directory_end > end) refuse();
    std::size_t p = directory;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (p + 46 > directory_end || word(p, 4) != 0x02014b50u) refuse();
        const std::uint32_t method = word(p + 10, 2);
        const std::uint32_t crc = word(p + 16, 4);
        const std::uint32_t packed = word(p + 20, 4);
        const std::uint32_t size = word(p + 24, 4);
        const std::size_t local = word(p + 42, 4);
        p += 46 + word(p + 28, 2) + word(p + 30, 2) + word(p + 32, 2);
        if (packed == 0xFFFFFFFFu || size == 0xFFFFFFFFu || local == 0xFFFFFFFFu) continue;  // 64-bit sizes
        if (method != 0) continue;
        if (packed != size || word(local, 4) != 0x04034b50u) refuse();
        const std::size_t data = local + 30 + word(local + 26, 2) + word(local + 28, 2);
        if (data > n || size > n - data) refuse();
        if (crc32(0L, reinterpret_cast<const Bytef*>(image.data() + data), size) != crc) refuse();
    }
}

inline void open_archive(torch::serialize::InputArchive& archive, const std::string& image) {
    check_image(image);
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
