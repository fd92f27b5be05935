#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "preprocess/text_encoder.hpp"

// One ordinal code per text field: categories get 1, 2, 3, ... in the order
// they are first learned; an unknown category gives 0.
class Label : public ko::Persisted<Label, TextEncoder> {
public:
    Label() = default;
    Label(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);


    // Binary, Label and OneHot store members of the same types; the tag sets
    // this class's stored id apart.
    static constexpr std::uint32_t persist_type_tag = 2;
    KO_PERSIST_CLASS(Label, &Label::text_categories, &Label::category_codes, &Label::input_dims, &Label::output_dims);
    void persist_loaded() const;

    std::vector<std::unordered_map<std::string, int32_t>> category_codes;

protected:
    void learn_category(std::size_t field, const std::string& category, float label) override;
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
