/*
 * Numbers each field's categories in order of first appearance and looks the numbers up again.
 */
#include "preprocess/category_codes.hpp"

void CategoryCodeEncoder::learn_category(std::size_t field, const std::string& category, float) {
    auto& codes = category_codes[field];
    // A known category keeps its code; with first_code() 1, the third new one gets 3.
    codes.try_emplace(category, first_code() + static_cast<int32_t>(codes.size()));
}

std::optional<int32_t> CategoryCodeEncoder::code_of(std::size_t field, const std::string& category) const {
    const auto& codes = category_codes[field];
    const auto it = codes.find(category);
    if (it == codes.end()) return std::nullopt;
    return it->second;
}
