/*
 * Scores a split as minus the size-weighted entropy of its parts over n, so purer branches score
 * higher.
 */
#include "algorithms/hoeffding_tree/info_gain.hpp"

#include <cmath>

#include "merit_kernels.hpp"

// The largest entropy n_classes labels can have: 4 classes give 2.
float InfoGain::range(int32_t n_classes) { return static_cast<float>(std::log2(static_cast<double>(n_classes))); }

float InfoGain::merit(const PartsTable& parts, int32_t n) {
    return hoeffding_merit::info_gain(hoeffding_merit::TableParts{parts}, n);
}

float InfoGain::merit(const ClassCountRows& parts, int32_t n) {
    return hoeffding_merit::info_gain(hoeffding_merit::RowParts{parts}, n);
}
