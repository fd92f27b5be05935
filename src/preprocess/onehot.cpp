#include "preprocess/onehot.hpp"

OneHot::OneHot(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count), category_codes(text_categories.size()) {
    check_configuration();
}

std::size_t OneHot::field_width(std::size_t field) const {
    return static_cast<std::size_t>(text_categories[field]) + 1;  // k + 1; k >= 0 is checked
}

void OneHot::learn_category(std::size_t field, const std::string& category, float) {
    auto& codes = category_codes[field];
    codes.try_emplace(category, static_cast<int32_t>(codes.size()));  // a known category keeps its code
}

void OneHot::encode(std::size_t field, const std::string& category, float* out) const {
    const auto& codes = category_codes[field];
    const auto it = codes.find(category);
    if (it == codes.end() || it->second < 0) return;
    const auto column = static_cast<std::size_t>(it->second);
    if (column < field_width(field)) out[column] = 1.0f;
}

void OneHot::persist_loaded() const { check_loaded(category_codes.size(), "OneHot"); }
