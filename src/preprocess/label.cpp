/*
 * Turns a text category into the integer code that code_of finds for it, written as a float;
 * without a code, *out stays unchanged.
 */
#include "preprocess/label.hpp"

Label::Label(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count) {
    check_configuration();
}

void Label::encode(std::size_t field, const std::string& category, float* out) const {
    if (const std::optional<int32_t> code = code_of(field, category)) *out = static_cast<float>(*code);
}

void Label::persist_loaded() const { check_loaded(category_codes.size(), "Label"); }
