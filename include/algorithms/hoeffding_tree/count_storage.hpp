#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/value_table.hpp"
#include "common/persist/traits.hpp"

// How a tree node's class counts are stored: a node's counts (the count of
// label l at index l) are stored as a label -> count map of their non-zero
// counts, and a per-value table as value -> such a map, in ascending value
// order. Loading keeps what was stored: rows as wide as the largest label
// read, tables with their entries as read.

// A node's per-class counts. The first labels are counted in place, the
// labels below kDense in a row (as wide as the largest such label counted),
// larger ones as (label, count) pairs in label order: memory follows the
// labels seen, whatever the class count, and the common few classes cost no
// lookup. Counts saturate at INT32_MAX.
class ClassCounts {
public:
    static constexpr int32_t kInPlace = 4;
    static constexpr int32_t kDense = 64;

    ClassCounts() = default;

    // One more sample of `label` (0 <= label).
    void add(int32_t label) {
        int32_t& c = slot(label);
        if (c != std::numeric_limits<int32_t>::max()) ++c;
    }
    // Sets the count of `label` (for building a row; count > 0).
    void set(int32_t label, int32_t count) { slot(label) = count; }

    int32_t count_of(int32_t label) const {
        if (label < kInPlace) return in_place_[static_cast<std::size_t>(label)];
        if (label < kDense) {
            const auto l = static_cast<std::size_t>(label - kInPlace);
            return l < row_.size() ? row_[l] : 0;
        }
        const auto it = std::lower_bound(wide_.begin(), wide_.end(), label,
                                         [](const auto& p, int32_t l) { return p.first < l; });
        return it != wide_.end() && it->first == label ? it->second : 0;
    }

    // Calls f(label, count) for each non-zero count, labels ascending.
    template <class F>
    void each(F&& f) const {
        for (int32_t l = 0; l < kInPlace; ++l)
            if (in_place_[static_cast<std::size_t>(l)] != 0) f(l, in_place_[static_cast<std::size_t>(l)]);
        for (std::size_t l = 0; l < row_.size(); ++l)
            if (row_[l] != 0) f(static_cast<int32_t>(l) + kInPlace, row_[l]);
        for (const auto& [label, count] : wide_)
            if (count != 0) f(label, count);
    }

    // The number of non-zero counts, and the largest label with one plus 1.
    std::size_t labels() const {
        std::size_t n = 0;
        each([&](int32_t, int32_t) { ++n; });
        return n;
    }
    int32_t label_bound() const {
        int32_t bound = 0;
        each([&](int32_t label, int32_t) { bound = label + 1; });
        return bound;
    }

    friend bool operator==(const ClassCounts& a, const ClassCounts& b) {
        std::vector<std::pair<int32_t, int32_t>> x, y;
        a.each([&](int32_t l, int32_t c) { x.emplace_back(l, c); });
        b.each([&](int32_t l, int32_t c) { y.emplace_back(l, c); });
        return x == y;
    }

private:
    int32_t& slot(int32_t label) {
        if (label < kInPlace) return in_place_[static_cast<std::size_t>(label)];
        if (label < kDense) {
            const auto l = static_cast<std::size_t>(label - kInPlace);
            if (l >= row_.size()) row_.resize(l + 1, 0);
            return row_[l];
        }
        auto it = std::lower_bound(wide_.begin(), wide_.end(), label,
                                   [](const auto& p, int32_t l) { return p.first < l; });
        if (it == wide_.end() || it->first != label) it = wide_.insert(it, {label, 0});
        return it->second;
    }

    std::array<int32_t, kInPlace> in_place_{};
    std::vector<int32_t> row_;  // labels kInPlace .. kDense - 1
    std::vector<std::pair<int32_t, int32_t>> wide_;
};

namespace ko::persist {

// Labels at or beyond this bound are refused while loading.
inline constexpr int32_t kMaxStoredClasses = 4096;
static_assert(kMaxStoredClasses <= ValueTable<float>::kLabelBound);

using StoredCounts = sorted_pairs<int32_t, int32_t>;

// Checks a stored row: labels ascending and in range, counts positive.
inline void check_stored_counts(const StoredCounts& stored) {
    int32_t previous = -1;
    for (const auto& [label, count] : stored) {
        if (label <= previous || label >= kMaxStoredClasses) throw std::runtime_error("class label out of order or range");
        if (count < 1) throw std::runtime_error("class count below 1");
        previous = label;
    }
}

template <>
struct stored_as<ClassCounts> {
    using type = StoredCounts;
    static auto to_stored(const ClassCounts& counts) {
        return make_map_view<int32_t, int32_t>(counts.labels(), [&counts](auto&& f) { counts.each(f); });
    }
    static void from_stored(type&& stored, ClassCounts& counts) {
        check_stored_counts(stored);
        counts = ClassCounts();
        for (const auto& [label, count] : stored) counts.set(label, count);
    }
};

template <class Key>
struct stored_as<ValueTable<Key>> {
    using type = sorted_pairs<Key, StoredCounts>;
    using Entry = typename ValueTable<Key>::Entry;

    static auto counts_of(std::span<const Entry> group) {
        return make_map_view<int32_t, int32_t>(group.size(), [group](auto&& f) {
            for (const Entry& e : group) f(static_cast<int32_t>(e.label), e.count);
        });
    }
    static auto to_stored(const ValueTable<Key>& table) {
        using Row = decltype(counts_of({}));
        return make_map_view<Key, Row>(table.size(), [&table](auto&& f) {
            table.each_value([&](Key key, std::span<const Entry> group) { f(key, counts_of(group)); });
        });
    }
    static void from_stored(type&& stored, ValueTable<Key>& table) {
        table = ValueTable<Key>();
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Key key = stored[i].first;
            if constexpr (std::is_floating_point_v<Key>)
                if (std::isnan(key)) throw std::runtime_error("NaN value in a value table");
            if (i != 0 && !(stored[i - 1].first < key)) throw std::runtime_error("values out of order");
            // The engine never keeps a value without a count.
            if (stored[i].second.empty()) throw std::runtime_error("a value without counts");
            check_stored_counts(stored[i].second);
            for (const auto& [label, count] : stored[i].second) table.append_loaded(key, label, count);
        }
    }
};

}  // namespace ko::persist
