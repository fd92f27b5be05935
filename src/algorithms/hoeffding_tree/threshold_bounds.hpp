#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// Bounds on the scores of the positions of a numeric field (the scan that
// uses them is in threshold_scan.hpp). A block of positions is bounded at
// once from the counts before it (lo) and after it (hi): the left counts x of
// each of its positions lie between the two, the right counts between T - hi
// and T - lo, T the totals.
//
// Gini and information gain: a merit is minus the impurities of the two
// parts over n, an impurity being |x| - sum_c x_c^2/|x| (Gini) or
// |x| log2|x| - sum_c x_c log2 x_c (entropy) of a part's counts x, |x| their
// sum. Both are concave and grow in proportion with the counts, hence
// superadditive: impurity(a + b) >= impurity(a) + impurity(b) >= impurity(a).
// Along a block the left counts x lie between the counts lo before it and hi
// after it, so the left impurity is at least impurity(lo) and the right one
// at least impurity(T - hi), T the totals. Two more bounds, taken where
// tighter: for Gini sum_c x_c^2/|x| is at most sum_c hi_c^2/|lo| and at most
// max_c hi_c (the right side likewise with T - lo and T - hi); for entropy,
// t log t never decreasing on integers, the left impurity is at least
// |lo| log|lo| - sum_c hi_c log hi_c, and never negative. Each costs O(1)
// per block from sums kept per row of counts (the counts before each
// block), which cost O(classes) per row: no term grows with 2^classes.
// These bounds, and the real-valued merit of each position that the search
// then computes from running sums in O(1) per entry, are of real arithmetic
// (in double precision); a score is within a margin of its real-valued merit
// (RowBounds::margin()), so only the positions whose merit is within two
// margins of the best merit are scored in single precision.
//
// Hellinger: the squared distance is a sum of (sqrt(a) - sqrt(b))^2, convex
// in the left counts, so its largest value over the box spanned by a block's
// lo and hi is at a corner; only classes 0 and 1 count, so a box has at most
// 4 corners. The block bound is the best corner, scored in single precision
// like the positions themselves (CornerMargin widens it).
namespace hoeffding_scan {

// How a criterion's blocks are bounded: by the corners of their box over
// classes 0 and 1 (Hellinger), or in O(classes) from row sums, as Gini or as
// entropy.
enum class Bound { corners, gini, entropy };

// t log2 t for a count t >= 0 (0 at 0 and 1).
inline double xlogx(int64_t t) {
    if (t <= 1) return 0.0;
    const auto x = static_cast<double>(t);
    return x * std::log2(x);
}

// t log2 t for counts up to a bound, computed once per thread (the split
// check takes it for every class at every block edge).
class XlogxTable {
public:
    static constexpr int64_t kMost = int64_t{1} << 17;
    // Makes sure the table holds every count up to `most` (up to kMost).
    static const double* reach(int64_t most) {
        auto& t = table();
        const auto want = static_cast<std::size_t>(std::min(most, kMost) + 1);
        if (t.size() < want) {
            std::size_t from = t.size();
            t.resize(std::max(want, std::min(2 * t.size(), static_cast<std::size_t>(kMost) + 1)));
            for (; from < t.size(); ++from) t[from] = xlogx(static_cast<int64_t>(from));
        }
        return t.data();
    }
    static int64_t size() { return static_cast<int64_t>(table().size()); }

private:
    static std::vector<double>& table() {
        thread_local std::vector<double> t;
        return t;
    }
};

// The float nearest to x at or above it, at or below it: bounds in double
// precision made floats without losing their side.
inline float round_up(double x) {
    auto f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}
inline float round_down(double x) {
    auto f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// The bounds from row sums (Gini or entropy). Per row of counts x (the
// counts before a block, the last row being the totals T): its sum |x|;
// sum_c x_c^2 (Gini) or sum_c x_c log2 x_c (entropy) of x and of T - x; for
// Gini the largest count of each. From them, in O(1): the real-valued merit
// of the position a row ends (edge_merit), a bound on the merits of the
// positions between two rows (span_bound), and, through a Walk, the merit of
// every position met entry by entry from a row on. B is Bound::gini or
// Bound::entropy.
template <Bound B>
class RowBounds {
public:
    static constexpr bool kGini = B == Bound::gini;

    // Ready for `rows` rows of `width` classes whose totals sum to `grand`,
    // out of n samples.
    void reset(std::size_t rows, std::size_t width, int64_t grand, int32_t n) {
        width_ = width;
        grand_ = grand;
        n_ = static_cast<double>(n);
        size_.resize(rows);
        left_.resize(rows);
        right_.resize(rows);
        if constexpr (kGini) {
            max_left_.resize(rows);
            max_right_.resize(rows);
        } else {
            xlogx_ = XlogxTable::reach(grand_);
            xlogx_size_ = XlogxTable::size();
        }
        margin_ = rounding_margin();
    }

    // Sums row r: the counts x, the totals `total`. (sum and span_bound run
    // once per row and block of every field the check bounds: called out of
    // line, they made the check about a tenth slower.)
    [[gnu::always_inline]] void sum(std::size_t r, const int64_t* x, const int64_t* total) {
        int64_t size = 0;
        double left = 0.0, right = 0.0;
        int64_t max_left = 0, max_right = 0;
        for (std::size_t c = 0; c < width_; ++c) {
            const int64_t a = x[c], b = total[c] - a;
            size += a;
            if constexpr (kGini) {
                left += static_cast<double>(a) * static_cast<double>(a);
                right += static_cast<double>(b) * static_cast<double>(b);
                max_left = std::max(max_left, a);
                max_right = std::max(max_right, b);
            } else {
                left += xl(a);
                right += xl(b);
            }
        }
        size_[r] = size;
        left_[r] = left;
        right_[r] = right;
        if constexpr (kGini) {
            max_left_[r] = max_left;
            max_right_[r] = max_right;
        }
    }

    // The real-valued merit of the position at row r (summed; 0 < r < the
    // last row: a value ends with every block, and the last one is no position).
    double edge_merit(std::size_t r) const { return merit(size_[r], left_[r], right_[r]); }

    // A bound on the real-valued merits of the positions between rows lo
    // and hi (lo < hi, both summed), margin not included.
    [[gnu::always_inline]] double span_bound(std::size_t lo, std::size_t hi) const {
        const int64_t lo_size = size_[lo], hi_size = size_[hi];
        const int64_t rest_hi = grand_ - hi_size;
        // Impurity is concave and grows in proportion with the counts,
        // so it is superadditive: x >= lo gives impurity(x) >= impurity(lo).
        double least = impurity(lo_size, left_[lo]) + impurity(rest_hi, right_[hi]);
        if constexpr (kGini) {
            const double left = std::min(lo_size > 0 ? left_[hi] / static_cast<double>(lo_size) : kInfinity,
                                         static_cast<double>(max_left_[hi]));
            const double right = std::min(rest_hi > 0 ? right_[lo] / static_cast<double>(rest_hi) : kInfinity,
                                          static_cast<double>(max_right_[lo]));
            least = std::max(least, static_cast<double>(grand_) - left - right);
        } else {
            least = std::max(least, std::max(0.0, xl(lo_size) - left_[hi]) +
                                        std::max(0.0, xl(rest_hi) - right_[lo]));
        }
        return -least / n_;
    }

    // How far a score, computed in single precision, can be from the merit
    // of real arithmetic (see rounding_margin).
    double margin() const { return margin_; }

    // The sums of a walk over the entries that follow a row: the left part's
    // size and its sum, the right part's sum.
    struct Walk {
        int64_t size;
        double left, right;
    };

    // A walk from row r, whose counts are `x` (the totals `total`).
    Walk start(std::size_t r, const int64_t* x, const int64_t* total) {
        if constexpr (!kGini) {
            // Each class's term on either side, kept to spare a logarithm.
            terms_left_.resize(width_);
            terms_right_.resize(width_);
            for (std::size_t c = 0; c < width_; ++c) {
                terms_left_[c] = xl(x[c]);
                terms_right_[c] = xl(total[c] - x[c]);
            }
        }
        return {size_[r], left_[r], right_[r]};
    }

    // Walks over an entry of class c and count w, the left count of c before
    // it being a and the right one r.
    void step(Walk& walk, std::size_t c, int64_t w, int64_t a, int64_t r) {
        walk.size += w;
        if constexpr (kGini) {
            const auto wd = static_cast<double>(w);
            walk.left += wd * (2.0 * static_cast<double>(a) + wd);
            walk.right += wd * (wd - 2.0 * static_cast<double>(r));
        } else {
            const double l = xl(a + w), q = xl(r - w);
            walk.left += l - terms_left_[c];
            walk.right += q - terms_right_[c];
            terms_left_[c] = l;
            terms_right_[c] = q;
        }
    }

    // The real-valued merit of the position the walk is at.
    double merit(const Walk& walk) const { return merit(walk.size, walk.left, walk.right); }

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    // Minus the impurities of the two parts over n, the left part of `size`
    // samples and sum `left`, the right one the rest, of sum `right`.
    double merit(int64_t size, double left, double right) const {
        return -(impurity(size, left) + impurity(grand_ - size, right)) / n_;
    }

    // The impurity of a part from its size and its sum: Gini |x| -
    // sum_c x_c^2/|x|, entropy |x| log2|x| - sum_c x_c log2 x_c.
    double impurity(int64_t size, double sums) const {
        if constexpr (kGini) {
            return size > 0 ? static_cast<double>(size) - sums / static_cast<double>(size) : 0.0;
        } else {
            return xl(size) - sums;
        }
    }

    // xlogx from the table where it reaches.
    double xl(int64_t t) const { return t < xlogx_size_ ? xlogx_[t] : xlogx(t); }

    // With u = 2^-24 and G = |T|/n: each p = c/s is within 3u relatively;
    // Gini's sum of p (1 - p) over k classes is then within (k + 6) u, and
    // the whole merit within (k + 12) u G. For entropy log2 of p adds at most
    // 2 ulps, and sum p log2 p is within u (5 + (k + 8) H), H <= log2 k; the
    // merit within u G (5 + (k + 11) log2 k). Eight times the larger of the
    // two (and u for what double precision leaves) covers both.
    double rounding_margin() const {
        const auto k = static_cast<double>(std::max<std::size_t>(width_, 2));
        const double weight = static_cast<double>(grand_) / n_;
        return 8.0 * 0x1p-24 * (weight * (k + 16.0) * (1.0 + std::log2(k)) + 1.0);
    }

    std::size_t width_ = 0;
    int64_t grand_ = 0;
    double n_ = 0.0;  // the samples, n
    double margin_ = 0.0;
    std::vector<int64_t> size_, max_left_, max_right_;
    std::vector<double> left_, right_, terms_left_, terms_right_;
    const double* xlogx_ = nullptr;
    int64_t xlogx_size_ = 0;
};

// The widening of corner bounds. A corner is scored in single precision like
// the positions: a position's score x and its block's bound b satisfy
// x <= b + s (|b| + |x| + 1), s the margin scale, (n_classes + 16) 2^-16.
class CornerMargin {
public:
    explicit CornerMargin(int32_t n_classes) : scale_(std::ldexp(static_cast<float>(n_classes + 16), -16)) {}

    // A bound on every score of blocks whose bounds are at most `top`
    // (finite): x <= top + s (|top| + |x| + 1) gives x <= top + 4 s (|top| + 1)
    // for s <= 1/2.
    float widen(float top) const { return top + 4.0f * scale_ * (std::fabs(top) + 1.0f); }

    // Whether no score of a block of bound `bound` can reach `best`.
    bool below(float bound, float best) const {
        return bound + scale_ * (std::fabs(bound) + std::fabs(best) + 1.0f) < best;
    }

private:
    float scale_;
};

// The best score over the corners of the box between the counts lo and hi
// (width classes) over classes 0 and 1, the others at lo; +inf when a corner
// scores NaN. `corner` is a row of width counts to build corners in, and
// score(row) scores one. `at_hi` gets the score of the last corner, the
// counts hi, when it was scored (NaN otherwise).
template <class Score>
float corner_bound(const int64_t* lo, const int64_t* hi, std::size_t width, int64_t* corner, Score&& score,
                   float& at_hi) {
    // Only classes 0 and 1 move the Hellinger distance: the box is over them.
    int changing[2];
    int k = 0;
    for (std::size_t c = 0; c < std::min<std::size_t>(width, 2); ++c)
        if (lo[c] != hi[c]) changing[k++] = static_cast<int>(c);
    // lo holds the counts before the block's first entry: a corner below
    // every position of the block, which only widens the box.
    float bound = -std::numeric_limits<float>::infinity();
    at_hi = std::numeric_limits<float>::quiet_NaN();
    for (unsigned mask = 0; mask < (1u << k); ++mask) {
        std::copy_n(lo, width, corner);
        for (int i = 0; i < k; ++i)
            if (mask & (1u << i)) corner[changing[i]] = hi[changing[i]];
        const float m = score(corner);
        if (mask + 1 == (1u << k)) at_hi = m;
        if (std::isnan(m)) return std::numeric_limits<float>::infinity();
        bound = std::max(bound, m);
    }
    return bound;
}

}  // namespace hoeffding_scan
