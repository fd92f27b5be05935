/*
 * Marks a text field's category by a single 1 at the column of its code, in a field k + 1 columns
 * wide. A category without a code, or with one outside the field, leaves the output as it was.
 */
#include "preprocess/onehot.hpp"

OneHot::OneHot(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count) {
    check_configuration();
}

std::size_t OneHot::field_width(std::size_t field) const {
    return static_cast<std::size_t>(text_categories[field]) + 1;  // k + 1; k >= 0 is checked
}

void OneHot::encode(std::size_t field, const std::string& category, float* out) const {
    const std::optional<int32_t> code = code_of(field, category);
    if (!code || *code < 0) return;
    const auto column = static_cast<std::size_t>(*code);
    if (column < field_width(field)) out[column] = 1.0f;
}

void OneHot::persist_loaded() const { check_loaded(category_codes.size(), "OneHot"); }
