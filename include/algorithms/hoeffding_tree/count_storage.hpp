#pragma once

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

// A node's per-class counts, indexed by class. A label past the end counts 0,
// so the row is only as wide as the largest label seen; equal counts compare
// equal whatever the width. Counts saturate at INT32_MAX.
struct ClassCounts : std::vector<int32_t> {
    using std::vector<int32_t>::vector;
    ClassCounts(std::vector<int32_t> counts) : std::vector<int32_t>(std::move(counts)) {}

    void add(int32_t label) {
        const auto l = static_cast<std::size_t>(label);
        if (l >= size()) resize(l + 1, 0);
        int32_t& c = (*this)[l];
        if (c != std::numeric_limits<int32_t>::max()) ++c;
    }

    friend bool operator==(const ClassCounts& a, const ClassCounts& b) {
        const ClassCounts& wide = a.size() >= b.size() ? a : b;
        const ClassCounts& narrow = a.size() >= b.size() ? b : a;
        for (std::size_t i = 0; i < wide.size(); ++i)
            if (wide[i] != (i < narrow.size() ? narrow[i] : 0)) return false;
        return true;
    }
};

namespace ko::persist {

// Labels at or beyond this bound are refused while loading.
inline constexpr int32_t kMaxStoredClasses = 4096;
static_assert(kMaxStoredClasses <= ValueTable<float>::kLabelBound);

using StoredCounts = sorted_pairs<int32_t, int32_t>;

// A row as the writer sees it: its non-zero counts, without a copy.
inline auto counts_to_stored(const int32_t* row, int32_t width) {
    std::size_t n = 0;
    for (int32_t label = 0; label < width; ++label) n += row[label] != 0;
    return make_map_view<int32_t, int32_t>(n, [row, width](auto&& f) {
        for (int32_t label = 0; label < width; ++label)
            if (row[label] != 0) f(label, row[label]);
    });
}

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
        return counts_to_stored(counts.data(), static_cast<int32_t>(counts.size()));
    }
    static void from_stored(type&& stored, ClassCounts& counts) {
        check_stored_counts(stored);
        counts.assign(stored.empty() ? 0 : static_cast<std::size_t>(stored.back().first) + 1, 0);
        for (const auto& [label, count] : stored) counts[static_cast<std::size_t>(label)] = count;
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
