#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/persist/persist.hpp"

// Running statistics of the first and second derivatives of a loss, as the
// stochastic gradient trees keep them per leaf and per feature value. Plain
// values: single precision unless a step says otherwise, 32-bit counts
// converted to float where they enter a formula. Each can take one value,
// merge another of its kind (+=) and have another's values removed (-=).

namespace ko::sgt_detail {

// Counts wrap instead of overflowing.
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// a * b as a float, the product formed in 64 bits (two 32-bit counts never
// overflow there): the same float as the 32-bit product wherever that fits.
inline float product(int32_t a, int32_t b) { return static_cast<float>(int64_t{a} * int64_t{b}); }
// n - 1 as a float.
inline float less_one(int32_t n) { return static_cast<float>(wrap_sub(n, 1)); }
// v as a float; beyond the float's range, an infinity of its sign.
inline float to_float(double v) {
    if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}
// own + sign ((d^2 a b) / n + other), the merge of two sums of squared
// deviations, in double precision: for sums that single precision overflows
// in the middle of the formula.
inline float wide_m2(float own, double sign, float d, int32_t a, int32_t b, int32_t n, float other) {
    const double dd = d;
    return to_float(static_cast<double>(own) +
                    sign * (dd * dd * static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(n) +
                            static_cast<double>(other)));
}

}  // namespace ko::sgt_detail

// A count and a running mean.
struct Mean {
    int32_t n = 0;
    float mean = 0.0f;

    KO_PERSIST_MEMBERS(&Mean::n, &Mean::mean);

    void update(float x) {
        n = ko::sgt_detail::wrap_add(n, 1);
        const float d = x - mean;
        mean = static_cast<float>(static_cast<double>(mean) + (1.0 / static_cast<double>(n)) * static_cast<double>(d));
    }
    Mean& operator+=(const Mean& o) {
        const int32_t t = ko::sgt_detail::wrap_add(n, o.n);
        mean = (static_cast<float>(o.n) * o.mean + static_cast<float>(n) * mean) / static_cast<float>(t);
        n = t;
        return *this;
    }
    // Removing at least as many values as there are leaves nothing.
    Mean& operator-=(const Mean& o) {
        const int32_t r = ko::sgt_detail::wrap_sub(n, o.n);
        if (r <= 0) {
            n = 0;
            mean = 0.0f;
        } else {
            mean = (static_cast<float>(n) * mean - static_cast<float>(o.n) * o.mean) / static_cast<float>(r);
            n = r;
        }
        return *this;
    }
    bool operator==(const Mean& o) const { return n == o.n && mean == o.mean; }
};

// The statistics are stored member by member, each a nested record, not as
// raw blocks; the records made of Means follow.
template <>
struct ko::persist::blockable<Mean> : std::false_type {};

// A running mean with the sum of squared deviations from it (Welford). `n`
// is the Var's own count, kept beside the one inside `mean`.
struct Var {
    int32_t n = 0;
    Mean mean;
    float m2 = 0.0f;

    KO_PERSIST_MEMBERS(&Var::n, &Var::mean, &Var::m2);

    // m2 / (n - 1), or 0 for fewer than two values.
    float variance() const { return n > 1 ? m2 / static_cast<float>(n - 1) : 0.0f; }

    void update(float x) {
        n = ko::sgt_detail::wrap_add(n, 1);
        const float old = mean.mean;
        mean.update(x);
        m2 += (x - old) * (x - mean.mean);
    }
    Var& operator+=(const Var& o) {
        const int32_t a = n, b = o.n;
        const float d = mean.mean - o.mean.mean;
        n = ko::sgt_detail::wrap_add(a, b);
        mean += o.mean;
        const float own = m2;
        m2 = ((d * d) * static_cast<float>(a) * static_cast<float>(b)) / static_cast<float>(n) + o.m2 + m2;
        if (!std::isfinite(m2) && std::isfinite(own) && std::isfinite(o.m2))
            m2 = ko::sgt_detail::wide_m2(own, 1.0, d, a, b, n, o.m2);
        return *this;
    }
    Var& operator-=(const Var& o) {
        const float own = m2;
        n = std::max(ko::sgt_detail::wrap_sub(n, o.n), 0);
        mean -= o.mean;
        const int32_t a = n, b = o.n;
        const float d = mean.mean - o.mean.mean;
        m2 = m2 - (((d * d) * static_cast<float>(a) * static_cast<float>(b)) /
                       static_cast<float>(ko::sgt_detail::wrap_add(a, b)) +
                   o.m2);
        if (!std::isfinite(m2) && std::isfinite(own) && std::isfinite(o.m2))
            m2 = ko::sgt_detail::wide_m2(own, -1.0, d, a, b, ko::sgt_detail::wrap_add(a, b), o.m2);
        return *this;
    }
    Var operator+(const Var& o) const {
        Var out = *this;
        out += o;
        return out;
    }
    bool operator==(const Var& o) const { return n == o.n && mean == o.mean && m2 == o.m2; }
};

// The running sample covariance (divisor n - 1) of two series.
struct Cov {
    int32_t n = 0;
    Mean mean_x;
    Mean mean_y;
    float cov = 0.0f;

    KO_PERSIST_MEMBERS(&Cov::n, &Cov::mean_x, &Cov::mean_y, &Cov::cov);

    void update(float x, float y) {
        n = ko::sgt_detail::wrap_add(n, 1);
        const float dx = x - mean_x.mean;
        mean_x.update(x);
        mean_y.update(y);
        cov = cov + (dx * (y - mean_y.mean) - cov) / static_cast<float>(std::max(ko::sgt_detail::wrap_sub(n, 1), 1));
    }
    Cov& operator+=(const Cov& o) {
        const int32_t a = n, b = o.n;
        const float mx = mean_x.mean, my = mean_y.mean;
        n = ko::sgt_detail::wrap_add(a, b);
        mean_x += o.mean_x;
        mean_y += o.mean_y;
        if (n > 1) {
            const float ab = ko::sgt_detail::product(a, b);
            using ko::sgt_detail::less_one;
            cov = ((mx - o.mean_x.mean) * (my - o.mean_y.mean) * ab / static_cast<float>(n) +
                   (less_one(a) * cov + less_one(b) * o.cov)) /
                  less_one(n);
        }
        return *this;
    }
    // On at most one pair nothing changes; leaving at most one pair zeroes cov.
    Cov& operator-=(const Cov& o) {
        const int32_t a = n;
        if (a <= 1) return *this;
        n = std::max(ko::sgt_detail::wrap_sub(a, o.n), 0);
        mean_x -= o.mean_x;
        mean_y -= o.mean_y;
        if (n <= 1) {
            cov = 0.0f;
        } else {
            const int32_t b = o.n;
            const float nb = ko::sgt_detail::product(n, b);
            using ko::sgt_detail::less_one;
            cov = (less_one(a) * cov - less_one(b) * o.cov -
                   (mean_x.mean - o.mean_x.mean) * (mean_y.mean - o.mean_y.mean) * nb / static_cast<float>(a)) /
                  less_one(n);
        }
        return *this;
    }
    // The counts inside the two means take no part.
    bool operator==(const Cov& o) const {
        return n == o.n && mean_x.mean == o.mean_x.mean && mean_y.mean == o.mean_y.mean && cov == o.cov;
    }
};

// One record's gradient and hessian.
struct GradHess {
    float grad = 0.0f;
    float hess = 0.0f;
};

// Gradients, hessians and their covariance.
struct GradHessStats {
    Var grad_var;
    Var hess_var;
    Cov grad_hess_cov;

    KO_PERSIST_MEMBERS(&GradHessStats::grad_var, &GradHessStats::hess_var, &GradHessStats::grad_hess_cov);

    void update(const GradHess& gh) {
        grad_var.update(gh.grad);
        hess_var.update(gh.hess);
        grad_hess_cov.update(gh.grad, gh.hess);
    }
    GradHessStats& operator+=(const GradHessStats& o) {
        grad_var += o.grad_var;
        hess_var += o.hess_var;
        grad_hess_cov += o.grad_hess_cov;
        return *this;
    }
    GradHessStats& operator-=(const GradHessStats& o) {
        grad_var -= o.grad_var;
        hess_var -= o.hess_var;
        grad_hess_cov -= o.grad_hess_cov;
        return *this;
    }
    GradHessStats operator-(const GradHessStats& o) const {
        GradHessStats out = *this;
        out -= o;
        return out;
    }
    bool operator==(const GradHessStats& o) const {
        return grad_var == o.grad_var && hess_var == o.hess_var && grad_hess_cov == o.grad_hess_cov;
    }

    // The estimated change of the loss if the raw prediction moved by u, over
    // the records behind these statistics: the result's mean is the expected
    // change (u G + H u^2 / 2), its sample variance the variance of the change
    // (never negative). With the gradients multiplied by `scale` (a power of
    // two, u taken with them): the mean comes out multiplied by scale^2 and the
    // variance by scale^4, exactly, where the plain values would overflow.
    Var delta_loss_mean_var(float u, float scale = 1.0f) const {
        const float G = grad_var.mean.mean * scale;
        const float H = hess_var.mean.mean;
        const auto mean = static_cast<float>(static_cast<double>(u * G) +
                                             ((0.5 * static_cast<double>(H)) * u) * static_cast<double>(u));
        const float vg = grad_var.variance() * (scale * scale);
        const float vh = hess_var.variance();
        const float c = grad_hess_cov.cov * scale;
        const float u2 = u * u;
        const float u3 = u * u * u;
        const auto r = static_cast<float>((static_cast<double>(vh) * 0.25) * u * u * u * u);
        float s = r + vg * u2 + u3 * c;
        if (!(s > 0.0f)) s = 0.0f;
        // The count goes through float and back, as the statistics do; a count
        // that float rounds beyond the int32 range saturates.
        const auto kf = static_cast<float>(grad_var.n);
        const int32_t k = kf >= 2147483648.0f ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(kf);
        Var out;
        out.n = k;
        out.mean = Mean{k, mean};
        out.m2 = static_cast<float>(ko::sgt_detail::wrap_sub(k, 1)) * s;
        return out;
    }
};

static_assert(!ko::persist::blockable_v<GradHessStats>);
