#pragma once

#include <cmath>
#include <cstdint>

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
        part.each_count([&](int32_t, int32_t c) {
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
        part.each_count([&](int32_t, int32_t c) {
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

// A dense row of per-class counts; Width > 0 fixes the class count at compile time.
template <int Width = 0>
struct RowPart {
    const int32_t* counts;
    int32_t n_classes;
    int64_t sum;  // the total of the counts

    int32_t width() const { return Width > 0 ? Width : n_classes; }
    int64_t total() const { return sum; }
    template <class F>
    void each_count(F&& f) const {
        for (int32_t label = 0; label < width(); ++label)
            if (counts[label] != 0) f(label, counts[label]);
    }
    int32_t count_of(int32_t label) const { return label < width() ? counts[label] : 0; }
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

// The two sides of a threshold, totals kept by the caller.
template <int Width>
struct TwoRows {
    RowPart<Width> left, right;
    template <class F>
    void each_part(F&& f) const {
        f(left);
        f(right);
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
