#pragma once

#include <cstdint>

#include "algorithms/hoeffding_tree/merit_parts.hpp"

// Split criterion of the Hoeffding tree classifier: the squared Hellinger distance
// between how label 0 and label 1 spread over the parts (other labels and n
// play no part). Its range for the Hoeffding bound is log2(n_classes)^2.
// Higher merit is better; single precision throughout.
struct HellingerDistance {
    static float range(int32_t n_classes);
    static float merit(const PartsTable& parts, int32_t n);
    static float merit(const ClassCountRows& parts, int32_t n);
};
