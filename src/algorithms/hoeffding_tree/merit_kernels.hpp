#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "algorithms/hoeffding_tree/merit_parts.hpp"

// The three split criteria, written once over any form of parts table, so
// that the tree's threshold scan gets them inlined on its own two-row form
// and the public functions on theirs, with the very same arithmetic.
//
// A parts form offers each_part(f), calling f on each part in key order; a
// part offers total() (its counts summed as integers), each_count(g) (its
// (label, count) pairs in label order; a dense row skips zero counts, which
// every criterion ignores anyway) and count_of(label).
namespace hoeffding_merit {

template <class Parts>
float gini(const Parts& parts, int32_t n) {
    float weighted = 0.0f;
    parts.each_part([&](const auto& part) {
        const int64_t sum = part.total();
        if (sum == 0) return;  // an empty branch adds nothing
        const float s = static_cast<float>(sum);
        float g = 0.0f;
        part.each_count([&](int32_t, auto c) {
            const float p = static_cast<float>(c) / s;
            g += p * (1.0f - p);
        });
        weighted += g * s;
    });
    return -weighted / static_cast<float>(n);
}

template <class Parts>
float info_gain(const Parts& parts, int32_t n) {
    float weighted = 0.0f;
    parts.each_part([&](const auto& part) {
        const int64_t sum = part.total();
        if (sum == 0) return;
        const float s = static_cast<float>(sum);
        float plogp = 0.0f;
        part.each_count([&](int32_t, auto c) {
            // 0 * log2(0) is taken as 0: a label absent from a branch adds no
            // uncertainty (and must not turn the cleanest splits into NaN).
            if (c == 0) return;
            const float p = static_cast<float>(c) / s;
            plogp += p * std::log2(p);
        });
        weighted += -plogp * s;
    });
    return -weighted / static_cast<float>(n);
}

// n plays no part.
template <class Parts>
float hellinger(const Parts& parts) {
    int64_t total0 = 0, total1 = 0;
    parts.each_part([&](const auto& part) {
        total0 += part.count_of(0);
        total1 += part.count_of(1);
    });
    const float s0 = static_cast<float>(total0);
    const float s1 = static_cast<float>(total1);
    float distance = 0.0f;
    parts.each_part([&](const auto& part) {
        const float d = std::sqrt(static_cast<float>(part.count_of(0)) / s0) -
                        std::sqrt(static_cast<float>(part.count_of(1)) / s1);
        distance += d * d;
    });
    return distance;
}

// ---- forms of parts tables ----------------------------------------------------------
//
// Counts are int32 in every stored form; the threshold scan sums them in
// 64 bits. Either converts to the same float for any value both can hold.

// A dense row of per-class counts; Width > 0 fixes the class count at compile time.
template <int Width = 0, class Count = int32_t>
struct RowPart {
    const Count* counts;
    int32_t n_classes;
    int64_t sum;  // the total of the counts

    int32_t width() const { return Width > 0 ? Width : n_classes; }
    int64_t total() const { return sum; }
    template <class F>
    void each_count(F&& f) const {
        for (int32_t label = 0; label < width(); ++label)
            if (counts[label] != 0) f(label, counts[label]);
    }
    Count count_of(int32_t label) const { return label < width() ? counts[label] : 0; }
};

inline int64_t row_total(const int32_t* counts, int32_t n_classes) {
    int64_t sum = 0;
    for (int32_t c = 0; c < n_classes; ++c) sum += counts[c];
    return sum;
}

struct RowParts {
    const ClassCountRows& rows;
    template <class F>
    void each_part(F&& f) const {
        for (std::size_t i = 0; i < rows.size; ++i)
            f(RowPart<>{rows.rows[i], rows.n_classes, row_total(rows.rows[i], rows.n_classes)});
    }
};

// A node's own counts (ClassCounts) as the only part: the candidate of not splitting.
template <class Counts>
struct CountsPart {
    const Counts& counts;
    int64_t total() const {
        int64_t sum = 0;
        counts.each([&](int32_t, int32_t c) { sum += c; });
        return sum;
    }
    template <class F>
    void each_count(F&& f) const {
        counts.each(f);
    }
    int32_t count_of(int32_t label) const { return counts.count_of(label); }
};

template <class Counts>
struct OnePart {
    const Counts& counts;
    template <class F>
    void each_part(F&& f) const {
        f(CountsPart<Counts>{counts});
    }
};

// The two sides of a threshold, totals kept by the caller.
template <int Width>
struct TwoRows {
    RowPart<Width, int64_t> left, right;
    template <class F>
    void each_part(F&& f) const {
        f(left);
        f(right);
    }
};

// The entries of one value of a value table: (label, count) pairs, labels
// ascending, counts positive.
template <class Entry>
struct EntryPart {
    const Entry* first;
    const Entry* last;
    int64_t total() const {
        int64_t sum = 0;
        for (const Entry* e = first; e != last; ++e) sum += e->count;
        return sum;
    }
    template <class F>
    void each_count(F&& f) const {
        for (const Entry* e = first; e != last; ++e) f(static_cast<int32_t>(e->label), e->count);
    }
    int32_t count_of(int32_t label) const {
        for (const Entry* e = first; e != last; ++e)
            if (e->label == label) return e->count;
        return 0;
    }
};

// A value table as a parts table: one part per distinct value, in value order.
template <class Table>
struct ValueParts {
    const Table& table;
    template <class F>
    void each_part(F&& f) const {
        using Entry = typename Table::Entry;
        table.each_value([&](auto, std::span<const Entry> group) {
            f(EntryPart<Entry>{group.data(), group.data() + group.size()});
        });
    }
};

struct MapPart {
    const LabelCounts& counts;
    int64_t total() const {
        int64_t sum = 0;
        for (const auto& entry : counts) sum += entry.second;
        return sum;
    }
    template <class F>
    void each_count(F&& f) const {
        for (const auto& [label, count] : counts) f(label, count);
    }
    int32_t count_of(int32_t label) const {
        const auto it = counts.find(label);
        return it == counts.end() ? 0 : it->second;
    }
};

struct TableParts {
    const PartsTable& table;
    template <class F>
    void each_part(F&& f) const {
        for (const auto& entry : table) f(MapPart{entry.second});
    }
};

}  // namespace hoeffding_merit
