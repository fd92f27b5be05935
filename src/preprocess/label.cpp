#include "preprocess/label.hpp"

Label::Label(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count), category_codes(text_categories.size()) {
    check_configuration();
}

// Codes count from 1, so that 0 stays the code of an unknown category.
void Label::learn_category(std::size_t field, const std::string& category, float) {
    auto& codes = category_codes[field];
    codes.try_emplace(category, static_cast<int32_t>(codes.size()) + 1);  // a known category keeps its code
}

void Label::encode(std::size_t field, const std::string& category, float* out) const {
    const auto& codes = category_codes[field];
    const auto it = codes.find(category);
    if (it != codes.end()) *out = static_cast<float>(it->second);
}

void Label::persist_loaded() const { check_loaded(category_codes.size(), "Label"); }
