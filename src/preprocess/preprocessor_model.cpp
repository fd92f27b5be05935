#include <stdexcept>
#include <utility>

#include "preprocess/preprocessor.hpp"

namespace {

constexpr const char* kShapeMismatch = "Model's input dimensions and PreProcessor's output dimensions are different.";

}  // namespace

PreProcessorModel::PreProcessorModel(Model* model_, PreProcessor* preprocessor_)
    : model(model_), preprocessor(preprocessor_) {
    if (!model) throw std::invalid_argument("PreProcessorModel needs a model behind its preprocessor");
    if (!preprocessor) throw std::invalid_argument("PreProcessorModel needs a preprocessor");
    if (!preprocessor->get_output_dimensions().matches(model->get_dimensions()))
        throw std::invalid_argument(kShapeMismatch);
}

void PreProcessorModel::require_parts() const {
    if (!model || !preprocessor) throw std::runtime_error("PreProcessorModel has no preprocessor or no model");
}

void PreProcessorModel::learn_one(const input_data& record) {
    require_parts();
    input_data copy = record;
    preprocessor->learn_one(copy);
    model->learn_one(copy);
}

void PreProcessorModel::predict_one(const input_data& record, output::Output& result) {
    require_parts();
    input_data copy = record;
    preprocessor->transform_one(copy);
    model->predict_one(copy, result);
}

Model* PreProcessorModel::clone() {
    auto copy = std::make_unique<PreProcessorModel>();
    if (preprocessor) copy->preprocessor.reset(preprocessor->clone());
    if (model) copy->model.reset(model->clone());
    return copy.release();
}

std::string PreProcessorModel::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void PreProcessorModel::serialize_hooks() {
    if (preprocessor) preprocessor->serialize_hooks();
    if (model) model->serialize_hooks();
}

void PreProcessorModel::deserialize_hooks() {
    if (model) model->deserialize_hooks();
    if (preprocessor) preprocessor->deserialize_hooks();
}

dimensions PreProcessorModel::get_dimensions() const {
    return preprocessor ? preprocessor->get_input_dimensions() : dims;
}

bool PreProcessorModel::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const PreProcessorModel*>(&other);
    if (o == nullptr) return false;
    if (static_cast<bool>(preprocessor) != static_cast<bool>(o->preprocessor)) return false;
    if (preprocessor && !(*preprocessor == *o->preprocessor)) return false;
    if (static_cast<bool>(model) != static_cast<bool>(o->model)) return false;
    return !model || *model == *o->model;
}

void PreProcessorModel::check_record(const input_data& record, bool learning) const {
    require_parts();
    // get_dimensions() is the preprocessor's input shape; the label goes on
    // to the child through check_label.
    Model::check_record(record, learning);
}

void PreProcessorModel::check_label(float label) const {
    require_parts();
    model->check_label(label);
}

void PreProcessorModel::persist_loaded() const {
    if (model && preprocessor && !preprocessor->get_output_dimensions().matches(model->get_dimensions()))
        throw std::runtime_error(std::string("invalid PreProcessorModel state: ") + kShapeMismatch);
}
