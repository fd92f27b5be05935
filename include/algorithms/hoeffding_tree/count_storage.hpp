#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/value_table.hpp"
#include "common/persist/traits.hpp"

// How a tree node's class counts are stored: a row of per-class counts (the
// count of label l at index l) is stored as a label -> count map of its
// non-zero counts, and a per-value table as value -> such a map, in ascending
// value order. Loading rebuilds rows as wide as the largest label read; the
// node then widens them to its class count.

// A node's per-class counts, indexed by class.
struct ClassCounts : std::vector<int32_t> {
    using std::vector<int32_t>::vector;
    ClassCounts(std::vector<int32_t> counts) : std::vector<int32_t>(std::move(counts)) {}
};

namespace ko::persist {

// Labels at or beyond this bound are refused while loading, before any row is
// sized from them.
inline constexpr int32_t kMaxStoredClasses = 4096;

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

// Checks a stored row and returns the width it needs (largest label + 1).
inline int32_t stored_counts_width(const StoredCounts& stored) {
    int32_t previous = -1;
    for (const auto& [label, count] : stored) {
        if (label <= previous || label >= kMaxStoredClasses) throw std::runtime_error("class label out of order or range");
        if (count < 1) throw std::runtime_error("class count below 1");
        previous = label;
    }
    return previous + 1;
}

inline void stored_to_counts(const StoredCounts& stored, int32_t* row) {
    for (const auto& [label, count] : stored) row[label] = count;
}

template <>
struct stored_as<ClassCounts> {
    using type = StoredCounts;
    static auto to_stored(const ClassCounts& counts) {
        return counts_to_stored(counts.data(), static_cast<int32_t>(counts.size()));
    }
    static void from_stored(type&& stored, ClassCounts& counts) {
        counts.assign(static_cast<std::size_t>(stored_counts_width(stored)), 0);
        stored_to_counts(stored, counts.data());
    }
};

template <class Key>
struct stored_as<ValueTable<Key, int32_t>> {
    using type = sorted_pairs<Key, StoredCounts>;
    static auto to_stored(const ValueTable<Key, int32_t>& table) {
        using Row = decltype(counts_to_stored(nullptr, 0));
        return make_map_view<Key, Row>(table.size(), [&table](auto&& f) {
            for (const auto& e : table.ordered()) f(e.key, counts_to_stored(table.row(e.index), table.width()));
        });
    }
    static void from_stored(type&& stored, ValueTable<Key, int32_t>& table) {
        int32_t width = 0;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Key key = stored[i].first;
            if constexpr (std::is_floating_point_v<Key>)
                if (std::isnan(key)) throw std::runtime_error("NaN value in a value table");
            if (i != 0 && !(stored[i - 1].first < key)) throw std::runtime_error("values out of order");
            width = std::max(width, stored_counts_width(stored[i].second));
        }
        table = ValueTable<Key, int32_t>(width);
        for (const auto& [key, counts] : stored) stored_to_counts(counts, table.add(key));
    }
};

}  // namespace ko::persist
