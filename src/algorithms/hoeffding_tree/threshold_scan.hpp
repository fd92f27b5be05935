#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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
// corner. So the scan cuts the positions into blocks, bounds each block by
// scoring the corners of its box, and scores position by position only the
// blocks whose bound can still reach the best score found. The bound is
// widened by a margin that covers single-precision rounding, so the result is
// the very score and position that scoring every position gives.
namespace hoeffding_scan {

inline constexpr std::size_t kBlock = 32;
// Blocks whose counts change in more classes than this are scored fully
// (their box has 2^classes corners).
inline constexpr int kMaxCornerClasses = 4;

// Kernel::merit(parts, n) scores a two-part form; Width > 0 fixes the class count.
template <class Kernel, int Width>
Split best_threshold(const ValueTable<float>& table, int32_t feature, int32_t n_classes, int32_t n) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::size_t width = static_cast<std::size_t>(Width > 0 ? Width : n_classes);
    const auto order = table.ordered();
    if (order.size() < 2) return Split(false, feature, -1.0f, -kInf);
    const std::size_t positions = order.size() - 1;
    const std::size_t blocks = (positions + kBlock - 1) / kBlock;

    // Left counts before each block's first value and after its last position.
    thread_local std::vector<int32_t> before, after, total, left, right;
    before.assign(blocks * width, 0);
    after.assign(blocks * width, 0);
    total.assign(width, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k % kBlock == 0 && k < positions) std::copy_n(total.data(), width, before.data() + (k / kBlock) * width);
        const int32_t* row = table.row(order[k].index);
        for (std::size_t c = 0; c < width; ++c) total[c] += row[c];
        if (k < positions && (k % kBlock == kBlock - 1 || k + 1 == positions))
            std::copy_n(total.data(), width, after.data() + (k / kBlock) * width);
    }
    int64_t grand = 0;
    for (std::size_t c = 0; c < width; ++c) grand += total[c];

    left.assign(width, 0);
    right.assign(width, 0);
    auto score = [&](const int32_t* x) {
        int64_t left_total = 0;
        for (std::size_t c = 0; c < width; ++c) {
            right[c] = total[c] - x[c];
            left_total += x[c];
        }
        const hoeffding_merit::TwoRows<Width> two{{x, n_classes, left_total},
                                                  {right.data(), n_classes, grand - left_total}};
        return Kernel::merit(two, n);
    };

    // Bound of each block: the best corner of its box (+inf when unbounded).
    thread_local std::vector<std::pair<float, std::size_t>> bounds;
    bounds.clear();
    int changing[kMaxCornerClasses];
    for (std::size_t b = 0; b < blocks; ++b) {
        const int32_t* lo = before.data() + b * width;
        const int32_t* hi = after.data() + b * width;
        int k = 0;
        bool corners = true;
        for (std::size_t c = 0; c < width && corners; ++c) {
            if (lo[c] == hi[c]) continue;
            if (k == kMaxCornerClasses) corners = false;
            else changing[k++] = static_cast<int>(c);
        }
        float bound = kInf;
        if (corners && blocks > 1) {
            // lo holds the counts before the block's first value: a corner
            // below every position of the block, which only widens the box.
            bound = -kInf;
            for (unsigned mask = 0; mask < (1u << k); ++mask) {
                std::copy_n(lo, width, left.data());
                for (int i = 0; i < k; ++i)
                    if (mask & (1u << i)) left[static_cast<std::size_t>(changing[i])] = hi[changing[i]];
                const float m = score(left.data());
                if (std::isnan(m)) {
                    bound = kInf;
                    break;
                }
                bound = std::max(bound, m);
            }
        }
        bounds.emplace_back(bound, b);
    }
    std::sort(bounds.begin(), bounds.end(), [](const auto& x, const auto& y) { return x.first > y.first; });

    // Score the blocks, most promising first, while one can still reach the best.
    const float margin_scale = std::ldexp(static_cast<float>(n_classes + 16), -16);
    bool found = false;
    float best = -kInf;
    std::size_t best_position = 0;
    for (const auto& [bound, b] : bounds) {
        if (found && bound + margin_scale * (std::fabs(bound) + std::fabs(best) + 1.0f) < best) break;
        std::copy_n(before.data() + b * width, width, left.data());
        const std::size_t first = b * kBlock;
        const std::size_t last = std::min(first + kBlock, positions);
        for (std::size_t p = first; p < last; ++p) {
            const int32_t* row = table.row(order[p].index);
            for (std::size_t c = 0; c < width; ++c) left[c] += row[c];
            const float m = score(left.data());
            if (std::isnan(m)) continue;
            if (!found || m > best || (m == best && p > best_position)) {
                found = true;
                best = m;
                best_position = p;
            }
        }
    }
    if (!found) return Split(false, feature, -1.0f, -kInf);
    return Split(false, feature, (order[best_position].key + order[best_position + 1].key) * 0.5f, best);
}

}  // namespace hoeffding_scan
