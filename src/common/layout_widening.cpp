/*
 * Extends a record layout's numerical field names with generated ones, first checking that the
 * total stays within kMaxNumericalFields, so a refused request leaves the layout as it was.
 */
#include "common/layout_widening.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

void ensure_room(const config::InputConfig& layout, int64_t added) {
    // Subtracting keeps the test from overflowing even for a count near the int64_t maximum.
    if (added > kMaxNumericalFields - layout.numerical_size())
        throw std::invalid_argument("the record layout would hold more than " +
                                    std::to_string(kMaxNumericalFields) + " numerical fields");
}

}  // namespace

// Names are field_feature, so counts {2, 0, 1} append 0_0, 0_1 and 2_0: a field without features
// still uses up its index.
void append_field_feature_names(config::InputConfig& layout, std::span<const int64_t> features_per_field) {
    int64_t added = 0;
    for (int64_t n : features_per_field) {
        if (n > 0) added += std::min(n, kMaxNumericalFields + 1);  // saturates, cannot overflow
        if (added > kMaxNumericalFields) break;
    }
    ensure_room(layout, added);
    auto* names = layout.mutable_numerical();
    names->Reserve(static_cast<int>(layout.numerical_size() + added));
    for (size_t i = 0; i < features_per_field.size(); ++i) {
        const std::string prefix = std::to_string(i) + "_";
        for (int64_t j = 0; j < features_per_field[i]; ++j) names->Add(prefix + std::to_string(j));
    }
}

void append_lag_names(config::InputConfig& layout, int64_t count) {
    if (count <= 0) return;
    ensure_room(layout, count);
    for (int64_t j = 0; j < count; ++j) layout.add_numerical(std::to_string(j));
}
