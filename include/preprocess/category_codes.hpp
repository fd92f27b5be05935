#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "preprocess/text_encoder.hpp"

// The text encoders that code each field's categories in the order they are
// first learned (Label, OneHot, Binary): one table per text field, from
// category to code, the first category learned taking first_code() and each
// new one the next code. A known category keeps its code.
class CategoryCodeEncoder : public TextEncoder {
public:
    std::vector<std::unordered_map<std::string, int32_t>> category_codes;

protected:
    CategoryCodeEncoder() = default;
    CategoryCodeEncoder(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count)
        : TextEncoder(text_categories, numeric_count, text_count), category_codes(this->text_categories.size()) {}

    // The code of a field's first category.
    virtual int32_t first_code() const = 0;
    void learn_category(std::size_t field, const std::string& category, float label) final;
    // The code of `category` in field `field`; empty for an unknown category.
    std::optional<int32_t> code_of(std::size_t field, const std::string& category) const;
};
