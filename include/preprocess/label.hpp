#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/category_codes.hpp"

// One ordinal code per text field: categories get 1, 2, 3, ... in the order
// they are first learned; an unknown category gives 0.
class Label : public ko::Persisted<Label, CategoryCodeEncoder> {
public:
    Label() = default;
    Label(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);

    // Binary, Label and OneHot store members of the same types; the tag sets
    // this class's stored id apart.
    static constexpr std::uint32_t persist_type_tag = 2;
    KO_PERSIST_CLASS(Label, &Label::text_categories, &Label::category_codes, &Label::input_dims, &Label::output_dims);
    void persist_loaded() const;

protected:
    // Codes count from 1, so that 0 stays the code of an unknown category.
    int32_t first_code() const override { return 1; }
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
