/*
 * Scores splits by Hellinger distance, with one kernel for both layouts of class counts; the range
 * is the squared log2 of the class count, 4 for four classes.
 */
#include "algorithms/hoeffding_tree/hellinger_distance.hpp"

#include <cmath>

#include "merit_kernels.hpp"

float HellingerDistance::range(int32_t n_classes) {
    const float r = static_cast<float>(std::log2(static_cast<double>(n_classes)));
    return r * r;
}

float HellingerDistance::merit(const PartsTable& parts, int32_t) {
    return hoeffding_merit::hellinger(hoeffding_merit::TableParts{parts});
}

float HellingerDistance::merit(const ClassCountRows& parts, int32_t) {
    return hoeffding_merit::hellinger(hoeffding_merit::RowParts{parts});
}
