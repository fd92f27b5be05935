#include "common/model.hpp"

#include <stdexcept>
#include <string>

// The registry of model classes is the catalogue's (src/catalogue).

void Model::learn_one(const input_data&) {}

void Model::learn_many(const std::vector<input_data>& records) {
    for (const auto& record : records) learn_one(record);
}

Model* Model::clone() {
    const std::string bytes = serialize();
    return deserialize(bytes).release();
}

void Model::serialize_hooks() {}

void Model::deserialize_hooks() {}

dimensions Model::get_dimensions() const { return dims; }

namespace {

void check_count(int32_t expected, std::size_t actual, const char* what) {
    if (expected != -1 && static_cast<std::size_t>(expected) != actual)
        throw std::invalid_argument("record has " + std::to_string(actual) + " " + what + " values, the model expects " +
                                    std::to_string(expected));
}

}  // namespace

void Model::check_record(const input_data& record, bool learning) const {
    const dimensions d = get_dimensions();
    check_count(d.numeric_count, record.numeric.size(), "numeric");
    check_count(d.categ_count, record.categ.size(), "categorical");
    check_count(d.text_count, record.text.size(), "text");
    check_count(d.image_count, record.images.size(), "image");
    if (learning) check_label(record.label);
}

void Model::check_label(float) const {}

std::unique_ptr<Model> Model::deserialize(const std::string& buffer) { return ko::persist::load<Model>(buffer); }
