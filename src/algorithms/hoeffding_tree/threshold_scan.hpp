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
#include "threshold_bounds.hpp"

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
// The scan cuts the field into blocks of entries (each ending where a value
// ends), bounds the score of every position of a block, or of a group of
// blocks, at once, and looks position by position only into the blocks whose
// bound can still reach the best score found. A large field's samples logged
// since it was last read are counted into their blocks without being merged
// into the field's table; only the blocks looked into are merged, each on its
// own (see ValueTable::blocks). Bounds are widened
// by margins that cover single-precision rounding, so the result is the very
// score and position that scoring every position gives. The largest block
// bound, widened the same way, bounds every score of the field: the split
// check uses it to leave out fields that cannot matter.
//
// How the blocks are bounded, per criterion: threshold_bounds.hpp.
namespace hoeffding_scan {

// Blocks per group: the coarse bounds that come first are over groups (from
// row sums, for fields of at least kCoarseBlocks blocks).
inline constexpr std::size_t kGroup = 8;
inline constexpr std::size_t kCoarseBlocks = 64;
// Beyond this many classes the blocks are not bounded by corners (their
// corner rows would cost blocks x classes): every position is scored.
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

// One field's scan. prepare() takes the field's table in blocks (see
// ValueTable::blocks), sums up the counts before each block and bounds the
// field (a field with few entries is scored at once) coarsely, by groups of
// blocks, which refine() then bounds block by block (from row sums, only the
// groups that can hold the best). refine() then finds the exact best position,
// which best() returns. A position (the end of a value) belongs to the block
// holding its value, and its left counts lie between the counts before the
// block and after it. Row bounds read the table without merging its log:
// each block that can hold the best is merged on its own, in a buffer.
// Kernel::merit(parts, n) scores a two-part form; Width > 0 fixes the class
// count. Instances keep their buffers from one field to the next.
template <class Kernel, int Width>
class FieldScan {
public:
    using Table = ValueTable<float>;
    using Entry = Table::Entry;
    using Sample = Table::Sample;
    static constexpr float kInf = std::numeric_limits<float>::infinity();
    static constexpr bool kRowBound = Kernel::kBound != Bound::corners;

    FieldScan() : corner_(kMaxBoundedClasses) {}

    void prepare(const Table& table, int32_t n_classes, int32_t n) {
        n_classes_ = n_classes;
        n_ = n;
        exact_ = false;
        fine_ = false;
        found_ = false;
        grouped_ = false;
        upper_ = kInf;
        lower_ = -kInf;
        index_ = nullptr;
        blocks_ = 0;
        if (!table.two_values()) {
            exact_ = true;
            return;
        }
        if constexpr (Width > 0) {
            width_ = Width;
        } else {
            // Labels above the table's largest play no part: their counts are 0 on both sides.
            width_ = static_cast<std::size_t>(table.label_bound());
        }
        left_.assign(width_, 0);
        right_.assign(width_, 0);
        // (Without samples the margins mean nothing: every position is scored.)
        const bool bounded = kRowBound ? n > 0 : width_ <= static_cast<std::size_t>(kMaxBoundedClasses);
        if (bounded) {
            index_ = &table.blocks(width_, scratch_, kRowBound);
            blocks_ = index_->blocks();
        }
        if (blocks_ < 2) {
            index_ = nullptr;
            entries_ = table.entries();
            total_.assign(width_, 0);
            for (const Entry& e : entries_) total_[e.label] += e.count;
            grand_ = 0;
            for (const int64_t t : total_) grand_ += t;
            zero_.assign(width_, 0);
            score_entries(0, entries_.size(), zero_.data());
            exact_ = true;
            return;
        }
        entries_ = table.merged();
        pending_ = table.pending();
        sum_rows();
        if constexpr (kRowBound) {
            bound_blocks();
            return;
        }
        if (blocks_ > kGroup) {
            bound_runs(kGroup, coarse_);
        } else {
            bound_runs(1, bounds_);
            fine_ = true;
        }
    }

    bool exact() const { return exact_; }

    // Tightens the bounds one step: block by block, then to the exact best.
    void refine() {
        if (exact_) return;
        if constexpr (kRowBound) {
            if (!fine_) {
                bound_fine();
            } else {
                score_rows();
                exact_ = true;
            }
            return;
        }
        if (!fine_) {
            bound_runs(1, bounds_);
            fine_ = true;
        } else {
            score_blocks();
            exact_ = true;
        }
    }

    // Before best(): an upper bound on every score of the field, margin
    // included (+inf when nothing bounds it), and a lower bound on its best
    // score (-inf when none is known).
    float upper() const { return upper_; }
    float lower() const { return lower_; }

    // The best threshold and its score.
    Split best(int32_t feature) {
        while (!exact_) refine();
        if (!found_) return Split(false, feature, -1.0f, -kInf);
        return Split(false, feature, midpoint(best_key_, best_next_), best_);
    }

private:
    // The counts before each block (before_ holds blocks_ + 1 rows, the last
    // being the totals).
    void sum_rows() {
        const std::size_t width = width_;
        before_.resize((blocks_ + 1) * width);
        std::fill_n(before_.data(), width, 0);
        const int64_t* counts = index_->counts.data();
        for (std::size_t b = 0; b < blocks_; ++b) {
            const int64_t* from = before_.data() + b * width;
            int64_t* to = before_.data() + (b + 1) * width;
            for (std::size_t c = 0; c < width; ++c) to[c] = from[c] + counts[b * width + c];
        }
        total_.assign(before_.data() + blocks_ * width, before_.data() + (blocks_ + 1) * width);
        grand_ = 0;
        for (const int64_t t : total_) grand_ += t;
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

    // Scores the positions that end among merged entries [first, last), the
    // left counts before `first` being `start` (the log merged or empty).
    void score_entries(std::size_t first, std::size_t last, const int64_t* start) {
        std::copy_n(start, width_, left_.data());
        // The last entry ends the last value, which is no position.
        last = std::min(last, entries_.size() - 1);
        for (std::size_t e = first; e < last; ++e) {
            const Entry& x = entries_[e];
            left_[x.label] += x.count;
            if (entries_[e + 1].key == x.key) continue;  // the value goes on
            consider(score(left_.data()), e, x.key, entries_[e + 1].key);
        }
    }

    // Takes the score m of a position: the best so far when larger, or equal
    // and later (`order` grows along the positions). `key` is the value at the
    // position, `next` the value after it.
    void consider(float m, uint64_t order, float key, float next) {
        if (!std::isnan(m) && (!found_ || m > best_ || (m == best_ && order > best_order_))) {
            found_ = true;
            best_ = m;
            best_order_ = order;
            best_key_ = key;
            best_next_ = next;
        }
    }

    // Bound of each run of `step` blocks (a block or a group): the best
    // corner of its box (+inf when unbounded).
    void bound_runs(std::size_t step, std::vector<std::pair<float, std::size_t>>& bounds) {
        const std::size_t width = width_;
        const auto score_row = [this](const int64_t* x) { return score(x); };
        bounds.clear();
        float top = -kInf;
        for (std::size_t b = 0; b < blocks_; b += step) {
            const int64_t* lo = before_.data() + b * width;
            const int64_t* hi = before_.data() + std::min(b + step, blocks_) * width;
            float at_hi;
            const float bound = corner_bound(lo, hi, width, corner_.data(), score_row, at_hi);
            // The counts after the run are a position's when a value follows.
            if (b + step < blocks_ && !std::isnan(at_hi)) lower_ = std::max(lower_, at_hi);
            bounds.emplace_back(bound, b);
            top = std::max(top, bound);
        }
        if (std::isfinite(top)) upper_ = std::min(upper_, CornerMargin(n_classes_).widen(top));
    }

    // ---- the log's samples, block by block (kRowBound) ----

    // Sorts the log's samples into their blocks (once per field).
    void group_pending() {
        if (grouped_) return;
        grouped_ = true;
        const auto& owner = index_->pending_block;
        group_start_.assign(blocks_ + 1, 0);
        for (const uint32_t b : owner) ++group_start_[b + 1];
        for (std::size_t b = 0; b < blocks_; ++b) group_start_[b + 1] += group_start_[b];
        grouped_samples_.resize(pending_.size());
        cursor_.assign(group_start_.begin(), group_start_.end() - 1);
        for (std::size_t i = 0; i < pending_.size(); ++i) grouped_samples_[cursor_[owner[i]]++] = pending_[i];
    }

    // The entries of block b with the log's samples merged in. The span
    // stays valid until the next call.
    std::span<const Entry> block_entries(std::size_t b) {
        const std::span<const Entry> merged =
            entries_.subspan(index_->starts[b], index_->starts[b + 1] - index_->starts[b]);
        if (pending_.empty()) return merged;
        group_pending();
        const auto first = grouped_samples_.begin() + static_cast<std::ptrdiff_t>(group_start_[b]);
        const auto last = grouped_samples_.begin() + static_cast<std::ptrdiff_t>(group_start_[b + 1]);
        if (first == last) return merged;
        const auto before = [](float k, uint16_t l, float k2, uint16_t l2) { return k < k2 || (k == k2 && l < l2); };
        std::sort(first, last, [&](const Sample& x, const Sample& y) { return before(x.key, x.label, y.key, y.label); });
        block_.clear();
        std::size_t i = 0;
        for (auto j = first; i < merged.size() || j != last;) {
            if (j == last || (i < merged.size() && before(merged[i].key, merged[i].label, j->key, j->label))) {
                block_.push_back(merged[i++]);
                continue;
            }
            Entry e{j->key, 0, j->label};
            for (; j != last && j->key == e.key && j->label == e.label; ++j) ++e.count;
            // (blocks() merges the log before a count could pass INT32_MAX.)
            if (i < merged.size() && merged[i].key == e.key && merged[i].label == e.label) e.count += merged[i++].count;
            block_.push_back(e);
        }
        return block_;
    }

    // The value after every value of block b (b + 1 < blocks_): the least of
    // block b + 1, which holds at least one merged entry.
    float next_value(std::size_t b) {
        float next = entries_[index_->starts[b + 1]].key;
        if (!pending_.empty()) {
            group_pending();
            for (std::size_t i = group_start_[b + 1]; i < group_start_[b + 2]; ++i)
                next = std::min(next, grouped_samples_[i].key);
        }
        return next;
    }

    // ---- bounds from row sums (kRowBound) ----

    // Row sums (see RowBounds) and from them the bounds of the
    // field: over groups of kGroup blocks first (only the rows at group edges
    // are summed), then over the blocks of the groups that can hold the best
    // (bound_fine). Each gives an upper bound on the field's scores and a
    // score that it surely reaches (the best of the positions at the edges
    // summed so far).
    void bound_blocks() {
        rows_.reset(blocks_ + 1, width_, grand_, n_);
        margin_ = rows_.margin();
        reached_ = -kInfinity;
        // A small field is bounded block by block at once: its coarse bounds
        // would cost little less and leave more fields for the check to refine.
        const std::size_t step = blocks_ >= kCoarseBlocks ? kGroup : 1;
        for (std::size_t r = 0; r < blocks_; r += step) sum_row(r);
        sum_row(blocks_);
        auto& bounds = step == 1 ? block_bounds_ : group_bounds_;
        bounds.clear();
        double top = -kInfinity;
        for (std::size_t b = 0; b < blocks_; b += step) {
            const double bound = rows_.span_bound(b, std::min(b + step, blocks_));
            bounds.emplace_back(bound, b);
            top = std::max(top, bound);
            if (b > 0) reached_ = std::max(reached_, rows_.edge_merit(b));
        }
        fine_ = step == 1;
        upper_ = round_up(top + margin_);
        if (reached_ > -kInfinity) lower_ = round_down(reached_ - margin_);
    }

    // The bounds of the blocks of every group whose bound can reach the best
    // (within two margins of the best edge merit): no block of the other
    // groups can hold the best, and score_rows looks only at these.
    void bound_fine() {
        const double floor = reached_ - 2.0 * margin_;
        block_bounds_.clear();
        double top = -kInfinity;
        for (const auto& [group_bound, g] : group_bounds_) {
            if (group_bound < floor) continue;
            const std::size_t end = std::min(g + kGroup, blocks_);
            for (std::size_t r = g + 1; r < end; ++r) sum_row(r);
            for (std::size_t b = g; b < end; ++b) {
                const double bound = rows_.span_bound(b, b + 1);
                block_bounds_.emplace_back(bound, b);
                top = std::max(top, bound);
                if (b > g) reached_ = std::max(reached_, rows_.edge_merit(b));
            }
        }
        fine_ = true;
        upper_ = std::min(upper_, round_up(top + margin_));
        if (reached_ > -kInfinity) lower_ = std::max(lower_, round_down(reached_ - margin_));
    }

    // The sums of row r of before_.
    void sum_row(std::size_t r) { rows_.sum(r, before_.data() + r * width_, total_.data()); }

    // The exact best, for kRowBound: the real-valued merit of every position
    // of the blocks that can hold the best, running sums updated entry by
    // entry; then the score, in single precision, of the positions whose merit
    // is within two margins of the best merit: no other can reach the best
    // score (a score is within a margin of its merit).
    void score_rows() {
        std::sort(block_bounds_.begin(), block_bounds_.end(),
                  [](const auto& x, const auto& y) { return x.first > y.first; });
        double best = reached_;
        candidates_.clear();
        for (const auto& [bound, b] : block_bounds_) {
            if (bound < best - 2.0 * margin_) break;
            best = merits_of_block(b, best);
        }
        const double floor = best - 2.0 * margin_;
        std::erase_if(candidates_, [&](const Candidate& c) { return c.merit < floor; });
        std::sort(candidates_.begin(), candidates_.end(),
                  [](const Candidate& x, const Candidate& y) { return x.order < y.order; });
        std::size_t block = blocks_, next = 0;  // the block being walked, its next entry
        std::span<const Entry> entries;
        for (const Candidate& c : candidates_) {
            const std::size_t b = c.order >> 32, e = c.order & 0xFFFFFFFFu;
            if (b != block) {
                block = b;
                next = 0;
                entries = block_entries(b);
                std::copy_n(before_.data() + b * width_, width_, left_.data());
            }
            for (; next <= e; ++next) left_[entries[next].label] += entries[next].count;
            consider(score(left_.data()), c.order, entries[e].key,
                     e + 1 < entries.size() ? entries[e + 1].key : next_value(b));
        }
    }

    // Merits of the positions of block b (see score_rows), `best` being the
    // best merit so far; returns the new best.
    double merits_of_block(std::size_t b, double best) {
        std::copy_n(before_.data() + b * width_, width_, left_.data());
        auto walk = rows_.start(b, left_.data(), total_.data());
        const std::span<const Entry> entries = block_entries(b);
        // The block's last value is a position unless it is the field's last.
        const std::size_t last = b + 1 < blocks_ ? entries.size() : entries.size() - 1;
        for (std::size_t e = 0; e < last; ++e) {
            const Entry& x = entries[e];
            const std::size_t c = x.label;
            const int64_t w = x.count, a = left_[c], r = total_[c] - a;
            left_[c] = a + w;
            rows_.step(walk, c, w, a, r);
            if (e + 1 < entries.size() && entries[e + 1].key == x.key) continue;  // the value goes on
            const double merit = rows_.merit(walk);
            if (merit < best - 2.0 * margin_) continue;
            candidates_.push_back({(static_cast<uint64_t>(b) << 32) | e, merit});
            best = std::max(best, merit);
        }
        return best;
    }

    // Scores the blocks, most promising first, while one can still reach the best.
    void score_blocks() {
        std::sort(bounds_.begin(), bounds_.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        const CornerMargin margin(n_classes_);
        for (const auto& [bound, b] : bounds_) {
            if (found_ && margin.below(bound, best_)) break;
            score_entries(index_->starts[b], index_->starts[b + 1], before_.data() + b * width_);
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
    // The sums of the rows of before_ (kRowBound).
    RowBounds<Kernel::kBound> rows_;
    // Real-valued, margin not included: of groups (by first block), of blocks.
    std::vector<std::pair<double, std::size_t>> group_bounds_, block_bounds_;
    // A position of a block that may hold the best: its order (block, then
    // entry within the block's merged entries) and its real-valued merit.
    struct Candidate {
        uint64_t order;
        double merit;
    };
    std::vector<Candidate> candidates_;
    double margin_ = 0.0, reached_ = 0.0;
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<std::pair<float, std::size_t>> coarse_, bounds_;
    int64_t grand_ = 0;

    // The table's blocks; the log's samples, and sorted into blocks; the
    // merged entries of one block.
    const Table::BlockIndex* index_ = nullptr;
    Table::BlockIndex scratch_;
    std::span<const Sample> pending_;
    bool grouped_ = false;
    std::vector<Sample> grouped_samples_;
    std::vector<std::size_t> group_start_, cursor_;
    std::vector<Entry> block_;

    bool found_ = false;
    float best_ = -kInf;
    uint64_t best_order_ = 0;
    float best_key_ = 0.0f, best_next_ = 0.0f;
};

}  // namespace hoeffding_scan
