#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

// The argument of every split criterion: the branches of one candidate split,
// each with its per-label sample counts.

// label -> count
using LabelCounts = std::map<int32_t, int32_t>;

// A parts table: part key (the branch: a categorical value, or 0 / 1 for the
// two sides of a threshold) -> the label counts of that branch.
using PartsTable = std::map<int64_t, LabelCounts>;

// The same, as the tree keeps it: one row of `n_classes` counts per part (the
// count of label l at index l, 0 for a label the part has not seen), rows in
// ascending part-key order.
struct ClassCountRows {
    const int32_t* const* rows;
    std::size_t size;
    int32_t n_classes;
};
