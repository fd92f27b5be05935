#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/preprocessor.hpp"

// The frame of the text category encoders (Label, OneHot, Binary, Frequency,
// Target): text field i of a record holds one category name and belongs to
// entry i of `text_categories` and of the encoder's table; each field's
// values are appended to `numeric`, field after field, after the record's own
// values. The text fields stay in the record.
//
// A record with more text fields than `text_categories` has entries is
// refused (std::invalid_argument) before anything changes, as is one whose
// text field count differs from the declared one; a record without text
// fields is taken and left unchanged.
//
// The per-field tables are hash tables in memory; they are stored as maps in
// the byte order of their keys, as every hash container is.
class TextEncoder : public PreProcessor {
public:
    // Beyond this many appended values per record, a configuration is refused.
    static constexpr int64_t kMaxAppended = int64_t{1} << 20;

    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    void check_input(const record_shape& shape) const override;
    // The record's own numeric values and the columns of its text fields.
    record_shape output_shape(const record_shape& in) const override;

    // One entry per text field: the declared number of categories k of that
    // field (read by OneHot and Binary; the others use only the count).
    std::vector<int32_t> text_categories;

protected:
    TextEncoder() = default;
    // `numeric_count` is the width of the output record. Each class's
    // constructor then runs check_configuration.
    TextEncoder(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);
    // Refuses (std::invalid_argument) more text fields than entries, and,
    // where the width depends on k, a negative k or more than kMaxAppended
    // values per record.
    void check_configuration() const;

    // Values appended for field `field`; 1 unless the class says otherwise.
    virtual std::size_t field_width(std::size_t field) const;
    virtual void learn_category(std::size_t field, const std::string& category, float label) = 0;
    // Writes the field's values into `out`, which holds field_width(field) zeros.
    virtual void encode(std::size_t field, const std::string& category, float* out) const = 0;
    // Whether field_width reads the declared counts (then they are checked).
    virtual bool width_from_categories() const { return false; }

    // For the classes' load checks: one table per entry, usable widths.
    void check_loaded(std::size_t tables, const char* what) const;

private:
    // The values appended for the first `fields` text fields.
    std::size_t appended_width(std::size_t fields) const;
};
