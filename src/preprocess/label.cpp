#include "preprocess/label.hpp"

Label::Label(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : TextEncoder(text_categories_, numeric_count, text_count), category_codes(text_categories.size()) {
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

PreProcessor* Label::clone() const { return new Label(*this); }

bool Label::operator==(const PreProcessor& other) const {
    const auto* o = dynamic_cast<const Label*>(&other);
    return o != nullptr && text_categories == o->text_categories && category_codes == o->category_codes;
}

std::string Label::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void Label::persist_loaded() const { check_loaded(category_codes.size(), "Label"); }
