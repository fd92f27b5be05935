/*
 * Scores splits by Gini impurity, with one kernel for both layouts of class counts; the range 1 -
 * 1/n_classes is 0.5 for two classes.
 */
#include "algorithms/hoeffding_tree/gini_merit.hpp"

#include "merit_kernels.hpp"

float GiniMerit::range(int32_t n_classes) { return static_cast<float>(1.0 - 1.0 / n_classes); }

float GiniMerit::merit(const PartsTable& parts, int32_t n) {
    return hoeffding_merit::gini(hoeffding_merit::TableParts{parts}, n);
}

float GiniMerit::merit(const ClassCountRows& parts, int32_t n) {
    return hoeffding_merit::gini(hoeffding_merit::RowParts{parts}, n);
}
