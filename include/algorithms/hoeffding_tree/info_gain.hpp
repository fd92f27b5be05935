#pragma once

#include <cstdint>

#include "algorithms/hoeffding_tree/merit_parts.hpp"

// Split criterion of the Hoeffding tree classifier: the negated size-weighted entropy
// (in bits) of the parts, over n. Its range for the Hoeffding bound is
// log2(n_classes).
// Higher merit is better; single precision throughout.
struct InfoGain {
    static float range(int32_t n_classes);
    static float merit(const PartsTable& parts, int32_t n);
    static float merit(const ClassCountRows& parts, int32_t n);
};
