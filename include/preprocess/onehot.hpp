#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/category_codes.hpp"

// k + 1 indicator columns per text field (k its declared category count):
// the first k + 1 distinct categories learned each own one column (codes 0,
// 1, 2, ...); later and unknown categories give all zeros.
class OneHot : public ko::Persisted<OneHot, CategoryCodeEncoder> {
public:
    OneHot() = default;
    OneHot(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);

    // Binary, Label and OneHot store members of the same types; the tag sets
    // this class's stored id apart.
    static constexpr std::uint32_t persist_type_tag = 3;
    KO_PERSIST_CLASS(OneHot, &OneHot::text_categories, &OneHot::category_codes, &OneHot::input_dims,
                     &OneHot::output_dims);
    void persist_loaded() const;

protected:
    int32_t first_code() const override { return 0; }
    std::size_t field_width(std::size_t field) const override;
    bool width_from_categories() const override { return true; }
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
