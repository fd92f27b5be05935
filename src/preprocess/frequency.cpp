/*
 * Encodes a text category as its share of all the categories learned for the same field: learning
 * raises the category's count and the field's total together, and encoding divides one by the
 * other.
 */
#include "preprocess/frequency.hpp"

#include <limits>
#include <stdexcept>

Frequency::Frequency(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count),
      category_counts(text_categories.size()),
      field_totals(text_categories.size(), 0) {
    check_configuration();
}

namespace {

// Counts saturate rather than overflow; by then one more record changes nothing.
void count_one(int32_t& n) {
    if (n < std::numeric_limits<int32_t>::max()) ++n;
}

}  // namespace

void Frequency::learn_category(std::size_t field, const std::string& category, float) {
    count_one(category_counts[field][category]);
    count_one(field_totals[field]);
}

// A lookup only: unknown categories are not entered.
void Frequency::encode(std::size_t field, const std::string& category, float* out) const {
    const int32_t total = field_totals[field];
    // Nothing learned yet: *out keeps the caller's value, as for an unknown category.
    if (total == 0) return;
    const auto& counts = category_counts[field];
    const auto it = counts.find(category);
    // Divided as double, since integers would truncate: 3 of 4 gives 0.75.
    if (it != counts.end()) *out = static_cast<float>(static_cast<double>(it->second) / total);
}

void Frequency::persist_loaded() const {
    check_loaded(category_counts.size(), "Frequency");
    // encode indexes both vectors by the same field, so their sizes must agree.
    if (field_totals.size() != category_counts.size())
        throw std::runtime_error("invalid Frequency state: one total per text field expected");
}
