#pragma once

#include <cstdint>

#include "algorithms/hoeffding_tree/merit_parts.hpp"

// Split criterion of the Hoeffding tree classifier: the negated size-weighted Gini impurity
// of the parts, over n (the parent's impurity is not subtracted). Its range
// for the Hoeffding bound is 1 - 1/n_classes.
// Higher merit is better; single precision throughout.
struct GiniMerit {
    static float range(int32_t n_classes);
    static float merit(const PartsTable& parts, int32_t n);
    static float merit(const ClassCountRows& parts, int32_t n);
};
