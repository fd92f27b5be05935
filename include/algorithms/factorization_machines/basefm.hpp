#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/persist/equal.hpp"
#include "common/persist/persist.hpp"

// The state and the learning step shared by the factorization machines: a
// single-precision model of a dense numeric vector x,
//
//     score(x) = intercept + sum_i w_i x_i + sum_{i > j} <v(i, field j), v(j, field i)> x_i x_j
//
// trained by stochastic gradient steps on a loss that the concrete engine
// supplies. Every feature is its own field.
//
// Any finite values are taken: each quantity is computed in single precision
// and, only where that overflows (values near the float's limit, or a model
// that such values have pushed far out), once more in double precision and
// held within [-FLT_MAX, FLT_MAX]. Scores, weights and latents so stay finite
// and a model goes on learning; on values that never overflow, the results
// are the single-precision ones.

namespace ko::fm {

// max(lo, min(v, hi)); a NaN becomes lo when its sign bit is set, hi otherwise.
float clamp(float v, float lo, float hi);
// -1 below zero, +1 above, 0 for zeros and NaN.
int sign(float x);
// 0 below -30, 1 above 30, otherwise 1 / (1 + e^-x).
float sigmoid(float x);
// x as a float, held within [-FLT_MAX, FLT_MAX]; NaN stays NaN.
float saturated(double x);
// param - lr * grad; in double precision, held within the float's range,
// where single precision overflows.
float stepped(float param, float lr, float grad);

// The standard normal draws that initialise the latent vectors: the polar
// method over a minimal-standard linear congruential generator (multiplier
// 16807, modulus 2^31 - 1), in single precision. Two draws of one pair come
// out as y * m, then the saved x * m.
class NormalSource {
public:
    // The state starts at `seed` (sign-extended, read as unsigned 64 bits)
    // modulo 2^31 - 1; a state of 0 becomes 1.
    explicit NormalSource(int32_t seed);
    float next();

private:
    float uniform();

    std::uint64_t state_;
    float saved_ = 0.0f;
    bool has_saved_ = false;
};

}  // namespace ko::fm

// The latent vectors of every (feature, field) pair: vector (i, f) is the one
// feature i uses against field f, `k` floats. Kept in one block, rows in
// order; stored as nested lists [n][n][k].
struct LatentTensor {
    int32_t n = 0;  // features, and so fields
    int32_t k = 0;  // factors per vector; 0 when n is 0
    std::vector<float> values;

    void reset(int32_t features, int32_t factors);
    float* at(std::size_t i, std::size_t f) { return values.data() + (i * static_cast<std::size_t>(n) + f) * k; }
    const float* at(std::size_t i, std::size_t f) const {
        return values.data() + (i * static_cast<std::size_t>(n) + f) * k;
    }
    // As the stored members compare: a NaN equals the same NaN.
    bool operator==(const LatentTensor& o) const {
        return n == o.n && k == o.k && ko::persist::stored_equal(values, o.values);
    }
};

template <>
struct ko::persist::stored_as<LatentTensor> {
    using type = std::vector<std::vector<std::vector<float>>>;
    // The nested lists as views of the one block: written without a copy.
    static auto to_stored(const LatentTensor& latents) {
        const auto n = static_cast<std::size_t>(latents.n);
        return make_list_view<std::vector<std::vector<float>>>(n, [&latents, n](auto&& row) {
            for (std::size_t i = 0; i < n; ++i)
                row(make_list_view<std::vector<float>>(n, [&latents, n, i](auto&& vector) {
                    for (std::size_t f = 0; f < n; ++f)
                        vector(std::span<const float>(latents.at(i, f), static_cast<std::size_t>(latents.k)));
                }));
        });
    }
    // Refuses lists that are not n x n vectors of one length.
    static void from_stored(type&& stored, LatentTensor& latents);
};

// All state of a factorization machine, in stored order, and the steps every
// variant shares. The loss gradient, the latent set-up and the interaction
// terms are the variant's.
class BaseFM {
public:
    // Beyond this many latent values in all (n_features^2 x n_factors), a
    // stored state is refused instead of exhausting memory.
    static constexpr std::int64_t kMaxLatentValues = std::int64_t{1} << 27;
    // A machine is built with at most this many: every learned record
    // updates each latent value and every prediction reads them, some 20
    // nanoseconds a value, so 2^25 (128 MB) learn a record in under a second;
    // 1000 fields of 8 factors hold 2^23.
    static constexpr std::int64_t kMaxBuildLatentValues = std::int64_t{1} << 25;

    BaseFM() = default;
    BaseFM(int32_t n_factors, float l1_weight, float l2_weight, float l1_latent, float l2_latent, float intercept,
           float intercept_lr, float clip_gradient, int32_t seed);
    BaseFM(const BaseFM&) = default;
    BaseFM& operator=(const BaseFM&) = default;

    virtual void initLatents_(int32_t n_features) = 0;
    // d loss / d score, the label first.
    virtual float lossGradient_(float y, float y_hat) const = 0;
    virtual void calculateWeightsGradients_(std::span<const float> x, float g) = 0;
    virtual void updateLatents_(std::span<const float> x, float g) = 0;
    virtual float interactionCoefficient_(std::size_t i, std::size_t j) const = 0;
    // interactionCoefficient_ in double precision.
    virtual double wideInteractionCoefficient_(std::size_t i, std::size_t j) const = 0;

    std::size_t n_features() const { return weights.size(); }
    // The raw score of x, which must hold n_features() values; held within
    // the float's range when single precision overflows.
    float rawDot_(std::span<const float> x) const;
    float calculateInteractions_(std::span<const float> x) const;
    // One gradient step on (x, y); x must hold n_features() values, all
    // finite, and y must be finite. The loss gradient is clamped to
    // [-clip_gradient, clip_gradient] (ko::fm::clamp) before any parameter
    // moves; one still not finite (a clip that is NaN or infinite) is held
    // within the float's range, a NaN one taken as 0.
    void learnOne_(std::span<const float> x, float y);
    // learnOne_, after refusing (std::invalid_argument) an x of another width.
    void learn_one_with_real_label(std::span<const float> x, float y);
    // params[k] = ko::fm::stepped(params[k], lr, grads[k]).
    static void optimizerStep_(std::span<float> params, std::span<const float> grads, float lr);
    // Refuses (std::invalid_argument) a value list whose size is not n_features().
    void check_width(std::size_t width) const;

    KO_PERSIST_MEMBERS(&BaseFM::clip_gradient, &BaseFM::intercept, &BaseFM::intercept_lr, &BaseFM::n_factors,
                       &BaseFM::weights, &BaseFM::l1_weight, &BaseFM::l2_weight, &BaseFM::latents,
                       &BaseFM::l1_latent, &BaseFM::l2_latent, &BaseFM::weight_gradients, &BaseFM::seed);
    // The weights, their gradients and the latents must cover the same
    // features, each latent vector n_factors long.
    void persist_loaded() const;

    float clip_gradient = 0.0f;
    float intercept = 0.0f;
    float intercept_lr = 0.0f;
    int32_t n_factors = 0;
    std::vector<float> weights;
    float l1_weight = 0.0f;
    float l2_weight = 0.0f;
    LatentTensor latents;
    float l1_latent = 0.0f;
    float l2_latent = 0.0f;
    std::vector<float> weight_gradients;  // of the latest step
    int32_t seed = 0;

    // Weights and latents move by this rate; intercept_lr is the intercept's alone.
    static constexpr float kLearningRate = 0.01f;

protected:
    ~BaseFM() = default;

private:
    // rawDot_ all in double precision.
    double wideRawDot_(std::span<const float> x) const;
};
