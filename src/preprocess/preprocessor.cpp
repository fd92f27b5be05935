#include "preprocess/preprocessor.hpp"

#include <stdexcept>
#include <string>

// The registry of preprocessor classes is the catalogue's (src/catalogue).

void PreProcessor::serialize_hooks() {}

void PreProcessor::deserialize_hooks() {}

dimensions PreProcessor::get_input_dimensions() const { return input_dims; }

dimensions PreProcessor::get_output_dimensions() const { return output_dims; }

std::unique_ptr<PreProcessor> PreProcessor::deserialize(const std::string& buffer) {
    return ko::persist::load<PreProcessor>(buffer);
}

void PreProcessor::check_numeric_width(std::size_t record_width, std::size_t width) {
    if (record_width > width)
        throw std::invalid_argument("record has " + std::to_string(record_width) +
                                    " numeric values, the preprocessor expects at most " + std::to_string(width));
}
