#pragma once

// What each registered class supplies to the contract tests (contract.hpp):
// a sample, that is, instances to check and the records they learn from. The
// samples live in the unit of their family group (contract_<group>_test.cpp),
// which includes only its own families' headers; this header holds what the
// groups share.
//
//     template <>
//     struct Sample<DDM> {
//         static constexpr std::string_view name = "DDM";          // its row of kStoredIds
//         static constexpr const char* variants[] = {"defaults"};  // settings the checks run over
//         static std::unique_ptr<DDM> make(std::size_t variant);   // a fresh instance of a variant
//         static float record(std::size_t variant, std::size_t i); // the i-th record of its stream
//         static constexpr std::size_t warm_up = 237;   // records learned before the checks
//         static constexpr std::size_t follow_up = 300; // further records, learned by both copies
//         // Models and preprocessors: records their entry refuses (wrong shape, bad label).
//         static std::vector<Refusal> refused(std::size_t variant);
//         // States that loading refuses, from a trained instance of variant 0.
//         static std::vector<BadState<DDM>> bad_states();
//     };
//
// A record is what the hierarchy learns from: an input_data for models and
// preprocessors, an Observation (label and output) for metrics, a value for
// drift detectors. A check that does not apply to a class is skipped with a
// reason the sample gives instead of what the check needs:
//     skip_refused            no refused() list;
//     skip_bad_states         no bad_states() list;
//     skip_reload_trained     a trained instance does not reload to the same bytes;
//     skip_goes_on_after_load a loaded instance does not go on exactly like its source;
//     skip_use_after_damage   damaged states are loaded and saved but not driven;
//     skip_damaged_buffers    damaged states are not loaded at all: loading builds more
//                             than the stored members (an engine read from a file the
//                             state names, a user's Python object), so damaged buffers
//                             fail there with that engine's own errors.
// A class that draws from the C library's process-wide generator declares
// `static constexpr bool draws_from_c_rand = true;`: where two copies learn
// side by side, the generator is seeded alike before each copy learns.
// A class listed by a group without a sample does not compile, and a
// registered class that no group lists fails ContractSamples.EveryRegisteredClassIsChecked.

#include <cmath>
#include <limits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <set>

#include "common/input_data.hpp"
#include "common/model.hpp"
#include "output.pb.h"
#include "stb_image_write.h"

namespace ko::testing {

// The stored id of every class, by hierarchy and name, from the one table the
// C++ and the Python tests share (tests/stored_ids.inc). A sample names its
// row; the id a class computes from its member list must equal it.
struct StoredId {
    std::string_view hierarchy;
    std::string_view name;
    std::uint32_t id;
};

inline constexpr StoredId kStoredIds[] = {
#include "../stored_ids.inc"
};

// The classes that have a sample and are checked, by hierarchy and stored id,
// as the group units list them at start-up.
inline std::set<std::pair<std::string_view, std::uint32_t>>& checked_classes() {
    static std::set<std::pair<std::string_view, std::uint32_t>> classes;
    return classes;
}

// A record a model or preprocessor must refuse, with std::invalid_argument,
// before anything changes: through learning, and where `on_predict` is set
// also through prediction (transform_one for a preprocessor).
struct Refusal {
    const char* what;
    input_data record;
    bool on_predict = true;
};

// One labelled prediction, as a metric is fed.
struct Observation {
    float label = 0.0f;
    output::Output output;
};

// One reward for one arm, as a bandit is fed.
struct ArmReward {
    int32_t arm = 0;
    float reward = 0.0f;
};

// One reward in one context, with the contexts of every arm, as a contextual
// bandit is fed.
struct ContextStep {
    std::vector<std::vector<float>> contexts;
    int32_t arm = 0;
    float reward = 0.0f;
};

// A stored state that loading must refuse: `stored` turns a trained
// instance into such a buffer (usually by editing a member, then serialising).
template <class T>
struct BadState {
    const char* what;
    std::function<std::string(T&)> stored;
};

// Every class of a catalogue list needs a specialisation below.
template <class T>
struct Sample {
    static_assert(sizeof(T) == 0,
                  "this class is in a catalogue list but has no contract sample: "
                  "specialise ko::testing::Sample<T> in tests/cpp/contract_samples.hpp");
};

// ---- record makers ------------------------------------------------------------------------------

namespace samples {

inline float fraction(float x) { return x - std::floor(x); }

inline input_data numeric(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

inline input_data labelled(std::vector<float> values, std::vector<int64_t> categ, float label) {
    input_data r;
    r.numeric = std::move(values);
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

inline std::vector<std::pair<float, float>> unit_box(std::size_t n) { return {n, {0.0f, 1.0f}}; }

// A stream on which a tree with two numeric and two categorical fields grows
// a categorical split at the root and numeric splits below it: the label
// depends on the category and, for category 1, on the first value.
inline const std::vector<input_data>& mixed_stream() {
    static const std::vector<input_data> stream = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<input_data> out;
        for (int i = 0; i < 700; ++i) {
            const auto c = static_cast<int64_t>(rng() % 3);
            const float x0 = std::round(u(rng) * 20.0f) / 20.0f;
            const float x1 = u(rng);
            const float label = c == 0 ? 0.0f : c == 2 ? 1.0f : (x0 > 0.5f ? 1.0f : 0.0f);
            out.push_back(labelled({x0, x1}, {c, static_cast<int64_t>(rng() % 2)}, label));
        }
        return out;
    }();
    return stream;
}

// A 0/1 error stream whose rate rises after 150 values and falls after 437.
inline float error_indicator(std::size_t i) {
    const std::size_t threshold = i < 150 ? 3 : i < 437 ? 9 : 2;
    return static_cast<float>((i * 7919) % 13 < threshold);
}

}  // namespace samples

namespace samples {

// Three numeric values per record; the class follows the first two values,
// the regression label a noisy line through them.
inline input_data forest_record(std::size_t i, int32_t classes, bool regression) {
    const auto x = static_cast<float>(i);
    const float a = fraction(0.37f * x + 0.05f);
    const float b = fraction(0.71f * x + 0.2f);
    const float c = static_cast<float>(i % 5) * 0.25f;
    float label = 0.0f;
    if (regression)
        label = 2.0f * a - b + 0.1f * fraction(0.13f * x);
    else
        label = classes == 3 ? (a > 0.6f ? 2.0f : a + b > 0.8f ? 1.0f : 0.0f) : (a + b > 1.0f ? 1.0f : 0.0f);
    return labelled({a, b, c}, {}, label);
}

inline input_data three_values(std::size_t i) {
    const auto x = static_cast<float>(i);
    return labelled({fraction(0.3f * x), 2.0f - 0.1f * x, 5.0f}, {}, static_cast<float>(i % 2));
}


// A w x h image of c channels as PNG bytes, its pixels a function of `seed`.
inline std::string encode_png(int w, int h, int c, std::size_t seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w * h * c));
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<unsigned char>((k * 53 + seed * 29) % 256);
    std::string out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        },
        &out, w, h, c, pixels.data(), w * c);
    return out;
}

// The same, made once: the checks decode many records.
inline const std::string& png_image(int w, int h, int c, std::size_t seed) {
    static std::map<std::tuple<int, int, int, std::size_t>, std::string> made;
    auto [it, fresh] = made.try_emplace({w, h, c, seed % 8});
    if (fresh) it->second = encode_png(w, h, c, seed % 8);
    return it->second;
}

}  // namespace samples

}  // namespace ko::testing
