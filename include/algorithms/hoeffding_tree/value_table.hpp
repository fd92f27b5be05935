#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

// Statistics of one field in one tree leaf: for every distinct value of the
// field, how many samples of each class had it. Behaves like an ordered map
// value -> (label -> count) and is kept as one entry (value, label, count) per
// non-zero count, sorted by value, then label. Memory follows the (value,
// label) pairs seen, whatever the class count.
//
// Learning appends (value, label) to a log, which costs no search; the log is
// sorted and merged into the entries when they are read, or once it has grown
// as long as the entries (so it never holds more than the entries plus a
// small constant). Counts saturate at INT32_MAX.
//
// The split check reads a float table through blocks() (see BlockIndex),
// which sums the log's samples into blocks of the merged entries instead of
// merging them, as long as the log is short against the entries.
//
// Keys compare with ==, as in an ordered map: 0.0 and -0.0 are one value (the
// first one seen is kept). NaN keys must not be counted.
template <class Key>
class ValueTable {
    static_assert(std::is_arithmetic_v<Key>);

public:
    using Label = std::uint16_t;
    // Labels must stay below this bound.
    static constexpr int32_t kLabelBound = 1 << 16;

    struct Entry {
        Key key;
        int32_t count;
        Label label;
    };

    ValueTable() = default;

    // One more sample of class `label` with value `key`.
    void count(Key key, int32_t label) {
        if constexpr (std::is_floating_point_v<Key>) {
            if (key == 0) {
                // Every zero takes the sign of the first one counted.
                if (zero_sign_ == 0) zero_sign_ = std::signbit(key) ? -1 : 1;
                key = zero_sign_ < 0 ? -Key(0) : Key(0);
            }
        }
        log_.push_back(Sample{key, static_cast<Label>(label)});
        labels_ = std::max(labels_, label + 1);
        if (log_.size() >= std::max(kMinLog, entries_.size())) fold();
    }

    // Distinct values.
    std::size_t size() const {
        fold();
        return distinct_;
    }
    bool empty() const { return size() == 0; }

    // Every entry, sorted by value, then label.
    std::span<const Entry> entries() const {
        fold();
        return entries_;
    }

    // The entries of `key` (empty when the value was never counted).
    std::span<const Entry> find(Key key) const {
        fold();
        const auto first = std::lower_bound(entries_.begin(), entries_.end(), key,
                                            [](const Entry& e, Key k) { return e.key < k; });
        auto last = first;
        while (last != entries_.end() && last->key == key) ++last;
        return {first, last};
    }

    // Calls f(key, entries of that key) for each distinct value, ascending.
    template <class F>
    void each_value(F&& f) const {
        const auto all = entries();
        for (std::size_t i = 0; i < all.size();) {
            std::size_t j = i + 1;
            while (j < all.size() && all[j].key == all[i].key) ++j;
            f(all[i].key, all.subspan(i, j - i));
            i = j;
        }
    }

    // The largest label counted, plus one (0 when empty).
    int32_t label_bound() const { return labels_; }

    // Whether at least two distinct values were counted (without merging the log).
    bool two_values() const {
        if (distinct_ >= 2) return true;
        if (log_.empty()) return false;
        const Key first = distinct_ == 1 ? entries_.front().key : log_.front().key;
        for (const Sample& s : log_)
            if (!(s.key == first)) return true;
        return false;
    }

    // A sample not merged yet.
    struct Sample {
        Key key;
        Label label;
    };

    // The merged entries in blocks of about kBlockEntries entries, each
    // ending where a value ends, with the counts per label of each block.
    // Block b holds the values above the largest of block b - 1 (every value
    // for b = 0) up to its own largest, `last[b]` (every value above, for the
    // last block); each holds at least one merged entry. The log's samples are
    // counted into the blocks that hold their values (in `counts`, and in
    // `pending_block` one by one) without being merged.
    struct BlockIndex {
        std::vector<Key> last;
        std::vector<uint32_t> starts;  // the first entry of each block, then the entry count
        std::vector<int64_t> counts;   // blocks x width
        std::vector<uint32_t> pending_block;
        std::size_t width = 0;
        int64_t most = 0;  // the largest count of a merged entry
        bool built = false;

        std::size_t blocks() const { return last.size(); }
    };

    // The table's blocks for a width of at least label_bound(), the log
    // counted in. A table whose log is short against its entries keeps its
    // index from one call to the next and counts only the samples logged
    // since; otherwise (and for widths beyond kKeptWidth, whose index would
    // take more memory than the entries, built in `scratch`) the log is
    // merged and the index built afresh. `defer` false always merges.
    const BlockIndex& blocks(std::size_t width, BlockIndex& scratch, bool defer = true) const {
        if (width > kKeptWidth) {
            index_ = BlockIndex{};
            fold();
            build(scratch, width);
            return scratch;
        }
        const bool keep = defer && index_.built && index_.width == width && entries_.size() >= kMinDefer &&
                          log_.size() * kDeferShare < entries_.size() &&
                          index_.most + static_cast<int64_t>(log_.size()) < std::numeric_limits<int32_t>::max();
        if (!keep) {
            fold();
            build(index_, width);
            return index_;
        }
        const Key* const last = index_.last.data();
        const std::size_t blocks = index_.blocks();
        for (std::size_t i = index_.pending_block.size(); i < log_.size(); ++i) {
            const Sample& s = log_[i];
            // The first block whose largest value is at least the sample's (the
            // last block when none is), by a search without branches.
            std::size_t b = 0;
            for (std::size_t step = std::bit_floor(blocks); step > 0; step >>= 1)
                if (b + step < blocks && last[b + step - 1] < s.key) b += step;
            ++index_.counts[b * width + s.label];
            index_.pending_block.push_back(static_cast<uint32_t>(b));
        }
        return index_;
    }

    // The samples not merged yet, in the order counted.
    std::span<const Sample> pending() const { return log_; }
    // The merged entries, the log aside.
    std::span<const Entry> merged() const { return entries_; }

    // For a table that will count no more (a leaf's statistics once it has
    // split): merges the log and gives its memory back.
    void freeze() {
        fold();
        index_ = BlockIndex{};
        std::vector<Sample>().swap(log_);
        entries_.shrink_to_fit();
    }

    // For the loader: appends an entry after every entry so far. The caller
    // keeps the order (values ascending, labels ascending within a value, no
    // NaN) and the counts positive.
    void append_loaded(Key key, int32_t label, int32_t count) {
        if (entries_.empty() || !(entries_.back().key == key)) ++distinct_;
        if constexpr (std::is_floating_point_v<Key>)
            if (key == 0) zero_sign_ = std::signbit(key) ? -1 : 1;
        entries_.push_back(Entry{key, count, static_cast<Label>(label)});
        labels_ = std::max(labels_, label + 1);
        index_.built = false;
    }

    // Same values (compared with ==) holding equal counts.
    bool operator==(const ValueTable& other) const {
        const auto a = entries();
        const auto b = other.entries();
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Entry& x, const Entry& y) {
            return x.key == y.key && x.label == y.label && x.count == y.count;
        });
    }

    // Entries per block of a BlockIndex (more where a value goes on).
    static constexpr std::size_t kBlockEntries = 32;

private:
    // Below this many pending samples the log is not merged early.
    static constexpr std::size_t kMinLog = 256;
    // See fold(): a log is short when the entries are more than kSparse
    // times as many.
    static constexpr std::size_t kShortMove = 16;
    static constexpr std::size_t kSparse = 16;
    // blocks() keeps an index for widths up to this, over at least kMinDefer entries.
    static constexpr std::size_t kKeptWidth = 16;
    static constexpr std::size_t kMinDefer = 1024;
    // ... while the log holds less than one sample per kDeferShare entries.
    static constexpr std::size_t kDeferShare = 4;

    static int32_t saturated(int64_t count) {
        return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    }

    // Float bits in an order that sorts as the floats do (NaN aside; one
    // zero per table, see count()).
    static uint32_t ordered_bits(float key) {
        const uint32_t bits = std::bit_cast<uint32_t>(key);
        return bits ^ ((bits >> 31) != 0 ? 0xFFFFFFFFu : 0x80000000u);
    }
    static float from_ordered_bits(uint32_t ordered) {
        return std::bit_cast<float>(ordered ^ ((ordered >> 31) != 0 ? 0x80000000u : 0xFFFFFFFFu));
    }
    // (value, label) as one word whose order is theirs.
    static uint64_t word(Key key, Label label) {
        return (static_cast<uint64_t>(ordered_bits(key)) << 16) | label;
    }

    static bool before(const Entry& x, const Entry& y) {
        if constexpr (std::is_same_v<Key, float>) return word(x.key, x.label) < word(y.key, y.label);
        else return x.key < y.key || (x.key == y.key && x.label < y.label);
    }

    // Sorts 64-bit words whose top 16 bits are zero (LSD radix by bytes,
    // skipping the bytes that every word shares).
    static void sort_words(std::vector<uint64_t>& words) {
        if (words.size() < 64) {
            std::sort(words.begin(), words.end());
            return;
        }
        constexpr int kBytes = 6;
        uint32_t counts[kBytes][256] = {};
        for (const uint64_t w : words)
            for (int b = 0; b < kBytes; ++b) ++counts[b][(w >> (8 * b)) & 0xFF];
        thread_local std::vector<uint64_t> spare;
        spare.resize(words.size());
        uint64_t* from = words.data();
        uint64_t* to = spare.data();
        for (int b = 0; b < kBytes; ++b) {
            uint32_t* count = counts[b];
            if (count[(from[0] >> (8 * b)) & 0xFF] == words.size()) continue;
            uint32_t offset = 0;
            for (int v = 0; v < 256; ++v) {
                const uint32_t c = count[v];
                count[v] = offset;
                offset += c;
            }
            for (std::size_t i = 0; i < words.size(); ++i) to[count[(from[i] >> (8 * b)) & 0xFF]++] = from[i];
            std::swap(from, to);
        }
        if (from != words.data()) std::copy_n(from, words.size(), words.data());
    }

    // Sorts the log by (value, label) and collapses it into `run`.
    void collapse_log(std::vector<Entry>& run) const {
        run.clear();
        uint32_t labels = 0;  // the largest label
        if constexpr (std::is_same_v<Key, float>) {
            thread_local std::vector<uint64_t> words;
            words.resize(log_.size());
            for (std::size_t i = 0; i < log_.size(); ++i) words[i] = word(log_[i].key, log_[i].label);
            sort_words(words);
            for (std::size_t i = 0; i < words.size();) {
                std::size_t j = i + 1;
                while (j < words.size() && words[j] == words[i]) ++j;
                run.push_back(Entry{from_ordered_bits(static_cast<uint32_t>(words[i] >> 16)),
                                    saturated(static_cast<int64_t>(j - i)), static_cast<Label>(words[i] & 0xFFFF)});
                labels = std::max(labels, static_cast<uint32_t>(words[i] & 0xFFFF));
                i = j;
            }
        } else {
            std::sort(log_.begin(), log_.end(), [](const Sample& x, const Sample& y) {
                return x.key < y.key || (x.key == y.key && x.label < y.label);
            });
            for (std::size_t i = 0; i < log_.size();) {
                std::size_t j = i + 1;
                while (j < log_.size() && log_[j].key == log_[i].key && log_[j].label == log_[i].label) ++j;
                run.push_back(Entry{log_[i].key, saturated(static_cast<int64_t>(j - i)), log_[i].label});
                labels = std::max(labels, static_cast<uint32_t>(log_[i].label));
                i = j;
            }
        }
        if (!run.empty()) labels_ = std::max(labels_, static_cast<int32_t>(labels) + 1);
        log_.clear();
    }

    // Merges the log into the entries: in place, from the back. Old entries
    // are moved up one by one; when the log is short against the entries
    // (so that many old entries lie between two new ones), past kShortMove
    // of them the rest are found by galloping and binary search and moved in
    // one piece.
    void fold() const {
        if (log_.empty()) return;
        index_.built = false;
        thread_local std::vector<Entry> run;
        collapse_log(run);
        if (run.size() * kSparse < entries_.size()) merge<true>(run);
        else merge<false>(run);
    }

    template <bool sparse>
    void merge(const std::vector<Entry>& run) const {
        const std::size_t old_size = entries_.size();
        entries_.resize(old_size + run.size());
        Entry* const e = entries_.data();
        std::size_t i = old_size;         // old entries [0, i) are still in place
        std::size_t k = entries_.size();  // the merged entries are [k, end)
        bool have_above = false;          // the lowest old entry moved so far, if any
        Key above{};
        std::size_t added = 0;
        for (std::size_t j = run.size(); j-- > 0;) {
            const Entry& fresh = run[j];
            // Move up the old entries after `fresh`.
            if (i > 0 && before(fresh, e[i - 1])) {
                if constexpr (!sparse) {
                    do {
                        e[--k] = e[--i];
                    } while (i > 0 && before(fresh, e[i - 1]));
                } else {
                    const std::size_t stop = i > kShortMove ? i - kShortMove : 0;
                    do {
                        e[--k] = e[--i];
                    } while (i > stop && before(fresh, e[i - 1]));
                    if (i == stop && i > 0 && before(fresh, e[i - 1])) {
                        // Bisection over all the old entries left: its first
                        // probes are the same for every fresh entry, so they
                        // stay in cache, where galloping from i would miss.
                        const std::size_t from = static_cast<std::size_t>(
                            std::partition_point(e, e + i, [&](const Entry& x) { return !before(fresh, x); }) - e);
                        const std::size_t moved = i - from;
                        std::memmove(static_cast<void*>(e + k - moved), e + from, moved * sizeof(Entry));
                        k -= moved;
                        i = from;
                    }
                }
                above = e[k].key;
                have_above = true;
            }
            bool known = have_above && above == fresh.key;
            if (i > 0 && e[i - 1].key == fresh.key) {
                known = true;
                if (e[i - 1].label == fresh.label) {
                    // The same (value, label): one entry with both counts.
                    Entry merged = e[--i];
                    merged.count = saturated(static_cast<int64_t>(merged.count) + fresh.count);
                    e[--k] = merged;
                    above = merged.key;
                    have_above = true;
                    continue;
                }
            }
            e[--k] = fresh;
            // Each run value is counted once, at its last entry.
            if (!known && (j + 1 == run.size() || !(run[j + 1].key == fresh.key))) ++added;
        }
        if (k != i) {
            std::move(e + k, e + entries_.size(), e + i);
            entries_.resize(entries_.size() - (k - i));
        }
        distinct_ += added;
    }

    // Cuts the merged entries into blocks and sums them up. Up to 16 labels,
    // in four interleaved sums per label: neighbouring entries often carry
    // the same label, and one sum per label would make each addition wait for
    // the one before. (Integer sums: the same counts in any order.)
    void build(BlockIndex& index, std::size_t width) const {
        index.width = width;
        index.last.clear();
        index.starts.clear();
        index.counts.clear();
        index.pending_block.clear();
        index.most = 0;
        index.built = true;
        const std::size_t n = entries_.size();
        const Entry* const all = entries_.data();
        int64_t lanes[4][16] = {};
        const bool laned = width <= 16;
        for (std::size_t s = 0; s < n;) {
            std::size_t e = std::min(n, s + kBlockEntries);
            while (e < n && all[e].key == all[e - 1].key) ++e;
            index.starts.push_back(static_cast<uint32_t>(s));
            index.last.push_back(all[e - 1].key);
            const std::size_t row = index.counts.size();
            index.counts.resize(row + width, 0);
            int64_t* const counts = index.counts.data() + row;
            int32_t most = 0;
            if (laned) {
                std::size_t i = s;
                for (; i + 4 <= e; i += 4) {
                    lanes[0][all[i].label] += all[i].count;
                    lanes[1][all[i + 1].label] += all[i + 1].count;
                    lanes[2][all[i + 2].label] += all[i + 2].count;
                    lanes[3][all[i + 3].label] += all[i + 3].count;
                    most = std::max(std::max(most, std::max(all[i].count, all[i + 1].count)),
                                    std::max(all[i + 2].count, all[i + 3].count));
                }
                for (; i < e; ++i) {
                    lanes[0][all[i].label] += all[i].count;
                    most = std::max(most, all[i].count);
                }
                for (std::size_t c = 0; c < width; ++c) {
                    counts[c] = (lanes[0][c] + lanes[1][c]) + (lanes[2][c] + lanes[3][c]);
                    lanes[0][c] = lanes[1][c] = lanes[2][c] = lanes[3][c] = 0;
                }
            } else {
                for (std::size_t i = s; i < e; ++i) {
                    counts[all[i].label] += all[i].count;
                    most = std::max(most, all[i].count);
                }
            }
            index.most = std::max<int64_t>(index.most, most);
            s = e;
        }
        index.starts.push_back(static_cast<uint32_t>(n));
    }

    // The table merges its log from const readers too: these are a cache of
    // the map it stands for, not part of its value.
    mutable std::vector<Entry> entries_;
    mutable std::vector<Sample> log_;
    mutable std::size_t distinct_ = 0;
    mutable int32_t labels_ = 0;  // label_bound()
    mutable BlockIndex index_;     // see blocks()
    // Sign of the zero this table keeps: 0 none yet, 1 for 0.0, -1 for -0.0.
    int8_t zero_sign_ = 0;
};
