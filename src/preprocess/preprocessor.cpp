/*
 * Supplies the behaviour a preprocessor has unless it overrides it: hooks and a value check that
 * do nothing, no read-ahead, an input check against the declared dimensions, and an output shape
 * worked out from them.
 */
#include "preprocess/preprocessor.hpp"

#include <stdexcept>
#include <string>

// The registry of preprocessor classes is the catalogue's (src/catalogue).

void PreProcessor::serialize_hooks() {}

void PreProcessor::deserialize_hooks() {}

dimensions PreProcessor::get_input_dimensions() const { return input_dims; }

dimensions PreProcessor::get_output_dimensions() const { return output_dims; }

void PreProcessor::check_input(const record_shape& shape) const { require_shape(get_input_dimensions(), shape); }

record_shape PreProcessor::output_shape(const record_shape& in) const {
    const dimensions out = get_output_dimensions();
    auto count = [](int32_t declared, std::size_t came_in) {
        // A negative declared count stands for whatever comes in: with 5 values arriving, -1 gives
        // 5 and 3 gives 3.
        return declared >= 0 ? static_cast<std::size_t>(declared) : came_in;
    };
    record_shape shape{count(out.numeric_count, in.numeric), count(out.categ_count, in.categ),
                       count(out.text_count, in.text), count(out.image_count, in.images), in.label, in.values};
    if (shape.numeric != in.numeric) shape.values = in.made_values();
    return shape;
}

void PreProcessor::check_values(const record_shape&, bool) const {}

std::unique_ptr<PreProcessor::read_ahead> PreProcessor::read_before(const input_data&) const { return nullptr; }

std::unique_ptr<PreProcessor> PreProcessor::deserialize(const std::string& buffer) {
    return ko::persist::load<PreProcessor>(buffer);
}

// Narrower records pass, so callers loop over the record's width and not their own. A wider one
// would index past the statistics kept for each feature.
void PreProcessor::check_numeric_width(std::size_t record_width, std::size_t width) {
    if (record_width > width)
        throw std::invalid_argument("record has " + std::to_string(record_width) +
                                    " numeric values, the preprocessor expects at most " + std::to_string(width));
}
