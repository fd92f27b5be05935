/*
 * Scores a record as intercept, plus weights times values, plus a coefficient times x_i x_j for
 * each pair of features, and learns by gradient steps. One learning step scores the record,
 * reduces the loss gradient to a single clipped number g, and moves intercept, weights and latents
 * with it; the loss, the pair coefficients and the latent update come from derived classes. Sums
 * run in float and are redone in double when the float result is not finite. A seeded normal
 * generator and the loading of the flat latent tensor complete the shared parts.
 */
#include "algorithms/factorization_machines/basefm.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ko::fm {

float clamp(float v, float lo, float hi) {
    // Without this line a NaN would come out as lo whatever its sign, since the comparisons inside
    // std::min and std::max are false for it.
    if (std::isnan(v)) return std::signbit(v) ? lo : hi;
    return std::max(lo, std::min(v, hi));
}

int sign(float x) { return x < 0.0f ? -1 : x > 0.0f ? 1 : 0; }

float sigmoid(float x) {
    // The cut-offs keep exp(-x) far from float overflow, which starts near an exponent of 88.
    if (x < -30.0f) return 0.0f;
    if (x > 30.0f) return 1.0f;
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-x))));
}

// Narrows to float. Infinities and values beyond the float's range become plus or minus FLT_MAX,
// because casting an out-of-range double is undefined; NaN stays NaN.
float saturated(double x) {
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(std::clamp(x, -double{FLT_MAX}, double{FLT_MAX}));
}

// One gradient step. If float arithmetic overflows, it is repeated in double and held in range:
// param 3e38, lr 1 and grad -3e38 would give 6e38, so the result is FLT_MAX.
float stepped(float param, float lr, float grad) {
    const float next = param - lr * grad;
    if (std::isfinite(next)) return next;
    return saturated(static_cast<double>(param) - static_cast<double>(lr) * grad);
}

namespace {

constexpr std::uint64_t kModulus = 2147483647;  // 2^31 - 1
constexpr std::uint64_t kMultiplier = 16807;

}  // namespace

NormalSource::NormalSource(int32_t seed)
    : state_(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) % kModulus) {
    // Zero times the multiplier stays zero, so a zero state would repeat for ever. Seeds 0 and
    // 2147483647 both reduce to 0 and therefore give the same sequence as seed 1.
    if (state_ == 0) state_ = 1;
}

// (s - 1) / 2^31 in single precision; a value rounded up to 1 becomes the
// largest float below 1.
float NormalSource::uniform() {
    // The modulus is prime, so the state stays within [1, 2^31 - 2], and the product fits easily
    // in 64 bits.
    state_ = state_ * kMultiplier % kModulus;
    const float u = static_cast<float>(state_ - 1) * 0x1p-31f;
    return u >= 1.0f ? 0x1.fffffep-1f : u;
}

// Marsaglia's polar method: each accepted point yields two normal values, y * m now and x * m on
// the next call. The order of the draws and of the two results is part of the sequence, so
// changing it changes the latents a seed produces.
float NormalSource::next() {
    if (has_saved_) {
        has_saved_ = false;
        return saved_;
    }
    float x, y, r;
    do {
        x = 2.0f * uniform() - 1.0f;
        y = 2.0f * uniform() - 1.0f;
        r = x * x + y * y;
    } while (r > 1.0f || r == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(r) / r);
    saved_ = x * m;
    has_saved_ = true;
    return y * m;
}

}  // namespace ko::fm

// ---- latent tensor ----------------------------------------------------------------------

void LatentTensor::reset(int32_t features, int32_t factors) {
    n = features;
    // Without features k is 0 as well, which is also what from_stored derives from an empty list.
    k = features > 0 ? factors : 0;
    values.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * static_cast<std::size_t>(k), 0.0f);
}

// Flattens nested lists so that vector [i][j] starts at (i * n + j) * k; 3 features with 2 factors
// give 18 values. The first vector sets k, and the shape checks finish before latents is touched.
void ko::persist::stored_as<LatentTensor>::from_stored(type&& stored, LatentTensor& latents) {
    const std::size_t n = stored.size();
    const std::size_t k = n > 0 && !stored[0].empty() ? stored[0][0].size() : 0;
    for (const auto& row : stored) {
        if (row.size() != n) throw std::runtime_error("latent vectors are not square in features and fields");
        for (const auto& v : row)
            if (v.size() != k) throw std::runtime_error("latent vectors of different lengths");
    }
    if (static_cast<std::int64_t>(n * n * k) > BaseFM::kMaxLatentValues)
        throw std::runtime_error("too many latent values");
    latents.n = static_cast<int32_t>(n);
    latents.k = static_cast<int32_t>(k);
    latents.values.clear();
    latents.values.reserve(n * n * k);
    for (const auto& row : stored)
        for (const auto& v : row) latents.values.insert(latents.values.end(), v.begin(), v.end());
}

// ---- shared steps -----------------------------------------------------------------------

BaseFM::BaseFM(int32_t n_factors_, float l1_weight_, float l2_weight_, float l1_latent_, float l2_latent_,
               float intercept_, float intercept_lr_, float clip_gradient_, int32_t seed_)
    : clip_gradient(clip_gradient_),
      intercept(intercept_),
      intercept_lr(intercept_lr_),
      n_factors(n_factors_),
      l1_weight(l1_weight_),
      l2_weight(l2_weight_),
      l1_latent(l1_latent_),
      l2_latent(l2_latent_),
      seed(seed_) {}

float BaseFM::rawDot_(std::span<const float> x) const {
    const Eigen::Map<const Eigen::VectorXf> w(weights.data(), static_cast<Eigen::Index>(weights.size()));
    const Eigen::Map<const Eigen::VectorXf> v(x.data(), static_cast<Eigen::Index>(x.size()));
    // x must hold one value per weight; learn_one_with_real_label makes sure of it through
    // check_width.
    const float score = (intercept + w.dot(v)) + calculateInteractions_(x);
    return std::isfinite(score) ? score : ko::fm::saturated(wideRawDot_(x));
}

// With every parameter and value finite and within the float's range, no
// term comes near the double's limit: a coefficient is at most k FLT_MAX^2,
// a term at most k FLT_MAX^4, and k n^2 is bounded by kMaxLatentValues.
double BaseFM::wideRawDot_(std::span<const float> x) const {
    double sum = intercept;
    for (std::size_t i = 0; i < x.size(); ++i) sum += static_cast<double>(weights[i]) * x[i];
    for (std::size_t i = 1; i < x.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            sum += wideInteractionCoefficient_(i, j) * static_cast<double>(x[i]) * static_cast<double>(x[j]);
    return sum;
}

float BaseFM::calculateInteractions_(std::span<const float> x) const {
    float sum = 0.0f;
    // Each unordered pair is visited once: three features give (1,0), (2,0) and (2,1).
    for (std::size_t i = 1; i < x.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) sum += (interactionCoefficient_(i, j) * x[i]) * x[j];
    return sum;
}

void BaseFM::learnOne_(std::span<const float> x, float y) {
    const float y_hat = rawDot_(x);
    float g = ko::fm::clamp(lossGradient_(y, y_hat), -clip_gradient, clip_gradient);
    // clip_gradient may be infinite, in which case the clamp can still return an infinity; it is
    // brought to FLT_MAX in size so that the steps below start from a finite g.
    if (!std::isfinite(g)) g = std::isnan(g) ? 0.0f : ko::fm::saturated(g);
    intercept = ko::fm::stepped(intercept, intercept_lr, g);
    // The whole weight gradient is computed from the old weights before optimizerStep_ moves them.
    calculateWeightsGradients_(x, g);
    optimizerStep_(weights, weight_gradients, kLearningRate);
    updateLatents_(x, g);
}

void BaseFM::learn_one_with_real_label(std::span<const float> x, float y) {
    check_width(x.size());
    learnOne_(x, y);
}

void BaseFM::optimizerStep_(std::span<float> params, std::span<const float> grads, float lr) {
    for (std::size_t k = 0; k < params.size(); ++k) params[k] = ko::fm::stepped(params[k], lr, grads[k]);
}

void BaseFM::check_width(std::size_t width) const {
    if (width != weights.size())
        throw std::invalid_argument("record has " + std::to_string(width) + " numeric values, the model expects " +
                                    std::to_string(weights.size()));
}

void BaseFM::persist_loaded() const {
    if (n_factors < 0) throw std::runtime_error("invalid factorization machine state: negative n_factors");
    if (weight_gradients.size() != weights.size() || static_cast<std::size_t>(latents.n) != weights.size())
        throw std::runtime_error("invalid factorization machine state: weights, gradients and latents differ in width");
    // The length is compared only when there are features, because an empty tensor has k 0
    // whatever n_factors is.
    if (latents.n > 0 && latents.k != n_factors)
        throw std::runtime_error("invalid factorization machine state: latent vectors are not n_factors long");
}
