/*
 * Appends numbers for a record's text fields to its numeric values, leaving the encoding itself to
 * subclasses such as Target through learn_category and encode. Learning and transforming both
 * begin with check_input; learning then runs the transform, so the record passed on already
 * reflects its own label. The subclass's tables, one per text_categories entry, are indexed by
 * field position, so counts are compared before anything is looked up. check_loaded applies the
 * configuration rules again to a restored state.
 */
#include "preprocess/text_encoder.hpp"

#include <stdexcept>
#include <string>

TextEncoder::TextEncoder(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : text_categories(text_categories_) {
    input_dims.text_count = text_count;
    output_dims.numeric_count = numeric_count;
}

void TextEncoder::check_configuration() const {
    const int32_t fields = input_dims.text_count;
    // A negative count sets no bound, and is ruled out before the cast, which would turn -1 into a
    // huge size. Spare entries are fine: 2 fields with 3 entries pass, 3 fields with 2 throw.
    if (fields >= 0 && static_cast<std::size_t>(fields) > text_categories.size())
        throw std::invalid_argument("the encoder needs one text_categories entry per text field (" +
                                    std::to_string(fields) + "), got " + std::to_string(text_categories.size()));
    if (!width_from_categories()) return;
    int64_t total = 0;
    for (std::size_t i = 0; i < text_categories.size(); ++i) {
        if (text_categories[i] < 0)
            throw std::invalid_argument("the encoder needs category counts of 0 or more, text_categories[" +
                                        std::to_string(i) + "] is " + std::to_string(text_categories[i]));
        total += static_cast<int64_t>(field_width(i));
        // Tested after each field, so the sum stops at the first one past the limit.
        if (total > kMaxAppended)
            throw std::invalid_argument("the encoder would append more than " + std::to_string(kMaxAppended) +
                                        " values per record");
    }
}

void TextEncoder::check_loaded(std::size_t tables, const char* what) const {
    if (tables != text_categories.size())
        throw std::runtime_error(std::string("invalid ") + what + " state: one table per text field expected");
    try {
        check_configuration();
    } catch (const std::invalid_argument& e) {
        // The same fault is a bad argument at construction but a bad state on load: the exception
        // type changes, the text is kept.
        throw std::runtime_error(std::string("invalid ") + what + " state: " + e.what());
    }
}

std::size_t TextEncoder::field_width(std::size_t) const { return 1; }

std::size_t TextEncoder::appended_width(std::size_t fields) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < fields; ++i) total += field_width(i);
    return total;
}

void TextEncoder::check_input(const record_shape& shape) const {
    // A record without text fields has nothing to encode and passes through
    // unchanged, whatever number of fields the encoder was built for.
    dimensions expected = get_input_dimensions();
    if (shape.text == 0) expected.text_count = -1;
    require_shape(expected, shape);
    // Bounds the field positions used as indexes later, also when the expected text count is
    // negative and gives no number to compare with.
    if (shape.text > text_categories.size())
        throw std::invalid_argument("record has " + std::to_string(shape.text) +
                                    " text values, the encoder has categories for " +
                                    std::to_string(text_categories.size()));
}

record_shape TextEncoder::output_shape(const record_shape& in) const {
    record_shape out = in;
    out.numeric = in.numeric + appended_width(in.text);
    return out;
}

void TextEncoder::learn_one(input_data& record) {
    // Runs before any table changes, so a record refused here teaches nothing.
    check_input(record_shape::of(record));
    for (std::size_t i = 0; i < record.text.size(); ++i) learn_category(i, record.text[i], record.label);
    transform_one(record);
}

void TextEncoder::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    std::size_t at = record.numeric.size();
    // The new slots start at 0 because encode may write nothing, as Target does for a category it
    // has not met. With 3 numeric values and 2 fields of width 1, the size becomes 5 and the
    // fields write at 3 and 4.
    record.numeric.resize(at + appended_width(record.text.size()), 0.0f);
    for (std::size_t i = 0; i < record.text.size(); ++i) {
        encode(i, record.text[i], record.numeric.data() + at);
        at += field_width(i);
    }
}
