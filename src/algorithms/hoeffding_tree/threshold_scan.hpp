#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/split.hpp"
#include "algorithms/hoeffding_tree/value_table.hpp"
#include "merit_kernels.hpp"

// The best threshold of one numeric field of a leaf.
//
// Definition: the cut moves up the field's distinct values in ascending
// order; at every position but the last, part 0 holds the class counts of the
// values at or below the cut and part 1 the rest, and the criterion scores
// that pair. The result is the largest score (NaN scores take no part) and,
// among the positions that reach it, the last one; its threshold is the
// midpoint of the value at the cut and the next value. A field with fewer
// than two values has no position: threshold -1 and merit -infinity.
//
// Every criterion here is convex in the left counts x (part 1 being the
// totals minus x): Gini and entropy weighted by size are concave in the
// counts, so their negations are convex, and the squared Hellinger distance
// is a sum of (sqrt(a) - sqrt(b))^2, convex as well. Along a run of positions
// x only grows, so x stays in the box spanned by the run's first and last
// counts, and a convex function takes its largest value over a box at a
// corner. So the scan cuts the field into blocks, bounds each block by
// scoring the corners of its box, and scores position by position only the
// blocks whose bound can still reach the best score found. The bound is
// widened by a margin that covers single-precision rounding, so the result is
// the very score and position that scoring every position gives.
//
// The largest block bound, widened the same way, bounds every score of the
// field: the split check uses it to leave out fields that cannot matter.
namespace hoeffding_scan {

inline constexpr std::size_t kBlock = 32;
// Blocks per group: the coarse bounds that come first are over groups.
inline constexpr std::size_t kGroup = 8;
// Blocks whose counts change in more classes than this are scored fully
// (their box has 2^classes corners).
inline constexpr int kMaxCornerClasses = 4;
// Beyond this many classes the blocks are not bounded (their corner rows
// would cost blocks x classes): every position is scored.
inline constexpr int32_t kMaxBoundedClasses = 64;

// The threshold between two adjacent distinct values v < w: their midpoint
// (v + w) * 0.5 in single precision. Where that sum overflows, the halves are
// added instead (exact at those magnitudes, so the result is the true
// midpoint rounded). An infinite end gives the threshold that still parts the
// two: the largest float below +inf, the lowest float above -inf (or -inf
// itself when w is that lowest float), and 0 between -inf and +inf.
inline float midpoint(float v, float w) {
    const float m = (v + w) * 0.5f;
    if (std::isfinite(m)) return m;
    if (std::isfinite(v) && std::isfinite(w)) return v * 0.5f + w * 0.5f;
    constexpr float kMax = std::numeric_limits<float>::max();
    if (std::isfinite(v)) return kMax;                  // w is +inf
    if (std::isfinite(w)) return w > -kMax ? -kMax : v;  // v is -inf
    return 0.0f;                                         // -inf and +inf
}

// One field's scan. prepare() sums the field up and bounds it coarsely, by
// groups of blocks (a field with few entries is scored at once); refine()
// bounds it block by block, then finds the exact best position, which best()
// returns. Blocks are runs of kBlock table entries: a position (the end of a
// value's entries) belongs to the block holding that end, and its left
// counts lie between the counts before the block and after it.
// Kernel::merit(parts, n) scores a two-part form; Width > 0 fixes the class
// count. Instances keep their buffers from one field to the next.
template <class Kernel, int Width>
class FieldScan {
public:
    using Entry = ValueTable<float>::Entry;
    static constexpr float kInf = std::numeric_limits<float>::infinity();

    FieldScan() : corner_(kMaxBoundedClasses) {}

    // `entries` are the field's table entries (`values` distinct values).
    void prepare(std::span<const Entry> entries, std::size_t values, int32_t n_classes, int32_t n) {
        entries_ = entries;
        n_classes_ = n_classes;
        n_ = n;
        exact_ = false;
        fine_ = false;
        found_ = false;
        upper_ = kInf;
        lower_ = -kInf;
        if (values < 2) {
            exact_ = true;
            return;
        }
        if constexpr (Width > 0) {
            width_ = Width;
        } else {
            // Labels above the table's largest play no part: their counts are 0 on both sides.
            int32_t bound = 0;
            for (const Entry& e : entries) bound = std::max(bound, static_cast<int32_t>(e.label) + 1);
            width_ = static_cast<std::size_t>(bound);
        }
        blocks_ = (entries.size() + kBlock - 1) / kBlock;
        left_.assign(width_, 0);
        right_.assign(width_, 0);
        const bool bounded = blocks_ > 1 && width_ <= static_cast<std::size_t>(kMaxBoundedClasses);
        sum_up(bounded);
        if (!bounded) {
            zero_.assign(width_, 0);
            score_entries(0, entries.size(), zero_.data());
            exact_ = true;
            return;
        }
        if (blocks_ > kGroup) {
            bound_runs(kBlock * kGroup, coarse_);
        } else {
            bound_runs(kBlock, bounds_);
            fine_ = true;
        }
    }

    bool exact() const { return exact_; }

    // Tightens the bounds one step: block by block, then to the exact best.
    void refine() {
        if (exact_) return;
        if (!fine_) {
            bound_runs(kBlock, bounds_);
            fine_ = true;
        } else {
            score_blocks();
            exact_ = true;
        }
    }

    // Before best(): an upper bound on every score of the field, margin
    // included (+inf when nothing bounds it), and a lower bound on its best
    // score (the best of the positions scored so far, -inf when none).
    float upper() const { return upper_; }
    float lower() const { return lower_; }

    // The best threshold and its score.
    Split best(int32_t feature) {
        while (!exact_) refine();
        if (!found_) return Split(false, feature, -1.0f, -kInf);
        return Split(false, feature, midpoint(entries_[best_entry_].key, entries_[best_entry_ + 1].key), best_);
    }

private:
    float margin_scale() const { return std::ldexp(static_cast<float>(n_classes_ + 16), -16); }

    // The totals per class and, when bounding, the counts before each block
    // (before_ holds blocks_ + 1 rows, the last being the totals).
    void sum_up(bool bounded) {
        const std::size_t width = width_;
        total_.assign(width, 0);
        if (!bounded) {
            for (const Entry& e : entries_) total_[e.label] += e.count;
        } else {
            before_.resize((blocks_ + 1) * width);
            if constexpr (Width == 2) {
                // Two running sums the compiler keeps in registers.
                int64_t sums[2] = {0, 0};
                for (std::size_t b = 0; b < blocks_; ++b) {
                    before_[2 * b] = sums[0];
                    before_[2 * b + 1] = sums[1];
                    const std::size_t last = std::min(entries_.size(), (b + 1) * kBlock);
                    int64_t zeros = 0, ones = 0;
                    for (std::size_t e = b * kBlock; e < last; ++e) {
                        const int64_t c = entries_[e].count;
                        const int64_t one = entries_[e].label != 0 ? c : 0;
                        ones += one;
                        zeros += c - one;
                    }
                    sums[0] += zeros;
                    sums[1] += ones;
                }
                total_[0] = sums[0];
                total_[1] = sums[1];
            } else {
                for (std::size_t b = 0; b < blocks_; ++b) {
                    std::copy_n(total_.data(), width, before_.data() + b * width);
                    const std::size_t last = std::min(entries_.size(), (b + 1) * kBlock);
                    for (std::size_t e = b * kBlock; e < last; ++e) total_[entries_[e].label] += entries_[e].count;
                }
            }
            std::copy_n(total_.data(), width, before_.data() + blocks_ * width);
        }
        grand_ = 0;
        for (std::size_t c = 0; c < width; ++c) grand_ += total_[c];
    }

    float score(const int64_t* x) {
        int64_t left_total = 0;
        for (std::size_t c = 0; c < width_; ++c) {
            right_[c] = total_[c] - x[c];
            left_total += x[c];
        }
        const auto w = static_cast<int32_t>(width_);
        const hoeffding_merit::TwoRows<Width> two{{x, w, left_total}, {right_.data(), w, grand_ - left_total}};
        return Kernel::merit(two, n_);
    }

    // Scores the positions that end among entries [first, last), the left
    // counts before `first` being `start`.
    void score_entries(std::size_t first, std::size_t last, const int64_t* start) {
        std::copy_n(start, width_, left_.data());
        // The last entry ends the last value, which is no position.
        last = std::min(last, entries_.size() - 1);
        for (std::size_t e = first; e < last; ++e) {
            const Entry& x = entries_[e];
            left_[x.label] += x.count;
            if (entries_[e + 1].key == x.key) continue;  // the value goes on
            const float m = score(left_.data());
            if (!std::isnan(m) && (!found_ || m > best_ || (m == best_ && e > best_entry_))) {
                found_ = true;
                best_ = m;
                best_entry_ = e;
            }
        }
    }

    // Bound of each run of `span` entries (a block or a group): the best
    // corner of its box (+inf when unbounded).
    void bound_runs(std::size_t span, std::vector<std::pair<float, std::size_t>>& bounds) {
        const std::size_t width = width_;
        const std::size_t step = span / kBlock;  // blocks per run
        bounds.clear();
        float top = -kInf;
        int changing[kMaxCornerClasses];
        for (std::size_t b = 0; b < blocks_; b += step) {
            const int64_t* lo = before_.data() + b * width;
            const int64_t* hi = before_.data() + std::min(b + step, blocks_) * width;
            // The counts after the run are a position's when a value ends
            // there and another follows.
            const std::size_t end = (b + step) * kBlock;
            const bool hi_is_position = end < entries_.size() && entries_[end].key != entries_[end - 1].key;
            int k = 0;
            bool corners = true;
            for (std::size_t c = 0; c < width && corners; ++c) {
                if (lo[c] == hi[c]) continue;
                if (k == kMaxCornerClasses) corners = false;
                else changing[k++] = static_cast<int>(c);
            }
            float bound = kInf;
            if (corners) {
                // lo holds the counts before the block's first entry: a corner
                // below every position of the block, which only widens the box.
                bound = -kInf;
                for (unsigned mask = 0; mask < (1u << k); ++mask) {
                    std::copy_n(lo, width, corner_.data());
                    for (int i = 0; i < k; ++i)
                        if (mask & (1u << i)) corner_[static_cast<std::size_t>(changing[i])] = hi[changing[i]];
                    const float m = score(corner_.data());
                    if (hi_is_position && mask + 1 == (1u << k) && !std::isnan(m)) lower_ = std::max(lower_, m);
                    if (std::isnan(m)) {
                        bound = kInf;
                        break;
                    }
                    bound = std::max(bound, m);
                }
            }
            bounds.emplace_back(bound, b);
            top = std::max(top, bound);
        }
        // Every position's score is within the margin of its block's bound
        // (see score_blocks): x <= bound + s * (|bound| + |x| + 1) with s the
        // margin scale gives x <= bound + 4 s (|bound| + 1) for s <= 1/2.
        if (std::isfinite(top)) upper_ = std::min(upper_, top + 4.0f * margin_scale() * (std::fabs(top) + 1.0f));
    }

    // Scores the blocks, most promising first, while one can still reach the best.
    void score_blocks() {
        std::sort(bounds_.begin(), bounds_.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        const float scale = margin_scale();
        for (const auto& [bound, b] : bounds_) {
            if (found_ && bound + scale * (std::fabs(bound) + std::fabs(best_) + 1.0f) < best_) break;
            score_entries(b * kBlock, (b + 1) * kBlock, before_.data() + b * width_);
        }
    }

    std::span<const Entry> entries_;
    int32_t n_classes_ = 0;
    int32_t n_ = 0;
    std::size_t width_ = 0;
    std::size_t blocks_ = 0;
    bool exact_ = false;
    bool fine_ = false;
    float upper_ = kInf;
    float lower_ = -kInf;

    std::vector<int64_t> total_, before_, left_, right_, zero_, corner_;
    std::vector<std::pair<float, std::size_t>> coarse_, bounds_;
    int64_t grand_ = 0;

    bool found_ = false;
    float best_ = -kInf;
    std::size_t best_entry_ = 0;
};

}  // namespace hoeffding_scan
