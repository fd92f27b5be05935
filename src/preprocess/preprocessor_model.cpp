#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "preprocess/preprocessor.hpp"

namespace {

constexpr const char* kShapeMismatch = "Model's input dimensions and PreProcessor's output dimensions are different.";

// The text or image fields that a preprocessor reading `read` finds missing
// altogether in a record of `shape`, as the refusal that names them; empty when
// none is missing.
std::string lacking_fields(const dimensions& read, const record_shape& shape) {
    const auto lacks = [](int32_t declared, std::size_t has, const char* what) -> std::string {
        if (declared <= 0 || has > 0) return {};
        return "record has 0 " + std::string(what) + " values, the preprocessor in front of the model reads " +
               std::to_string(declared);
    };
    std::string text = lacks(read.text_count, shape.text, "text");
    return text.empty() ? lacks(read.image_count, shape.images, "image") : text;
}

}  // namespace

// Preprocessors nest (one in front of a model that is itself a preprocessor in
// front of a model, ...). The walks below go down such a chain in a loop, the
// record copied once, and hand over to the first child of another class. A
// subclass of this class is such another class: its overrides run.
bool PreProcessorModel::continues_chain(const Model* child) {
    return child != nullptr && typeid(*child) == typeid(PreProcessorModel);
}

PreProcessorModel::PreProcessorModel(Model* model_, PreProcessor* preprocessor_)
    : preprocessor(preprocessor_), model(model_) {
    if (!model) throw std::invalid_argument("PreProcessorModel needs a model behind its preprocessor");
    if (!preprocessor) throw std::invalid_argument("PreProcessorModel needs a preprocessor");
    if (!preprocessor->get_output_dimensions().matches(model->get_dimensions()))
        throw std::invalid_argument(kShapeMismatch);
}

void PreProcessorModel::require_parts() const {
    if (!model || !preprocessor) throw std::runtime_error("PreProcessorModel has no preprocessor or no model");
}

PreProcessorModel::chain_reads PreProcessorModel::read_ahead(const input_data& record) const {
    chain_reads reads;
    const PreProcessorModel* level = this;
    while (continues_chain(level->model.get())) {
        level = static_cast<const PreProcessorModel*>(level->model.get());
        level->require_parts();
        if (auto read = level->preprocessor->read_before(record)) reads.emplace_back(level, std::move(read));
    }
    return reads;
}

PreProcessorModel* PreProcessorModel::run_chain(input_data& copy, bool learning, chain_reads& reads) {
    PreProcessorModel* level = this;
    std::size_t next = 0;  // the next level's read
    for (;;) {
        level->require_parts();
        if (next < reads.size() && reads[next].first == level)
            reads[next++].second->apply(copy);
        else if (learning)
            level->preprocessor->learn_one(copy);
        else
            level->preprocessor->transform_one(copy);
        if (!continues_chain(level->model.get())) return level;
        level = static_cast<PreProcessorModel*>(level->model.get());
    }
}

// Every preprocessor further down reads what it may refuse the record for
// before the first learns; then the preprocessors learn in turn, then the
// model behind them: a stop in its learn leaves the preprocessors as after
// theirs.
void PreProcessorModel::learn_prechecked(const input_data& record) {
    chain_reads reads = read_ahead(record);
    input_data copy = record;
    lend_to_members(copy);
    run_chain(copy, true, reads)->model->learn_prechecked(copy);
}

void PreProcessorModel::predict_prechecked(const input_data& record, output::Output& result) {
    chain_reads reads = read_ahead(record);
    input_data copy = record;
    lend_to_members(copy);
    run_chain(copy, false, reads)->model->predict_prechecked(copy, result);
}

dimensions PreProcessorModel::get_dimensions() const {
    return preprocessor ? preprocessor->get_input_dimensions() : dims;
}

void PreProcessorModel::check_record_shape(const record_shape& shape, bool learning) const {
    record_shape seen = shape;
    const PreProcessorModel* level = this;
    std::string lacking;  // the first preprocessor's fields that the record lacks
    for (;;) {
        level->require_parts();
        level->preprocessor->check_input(seen);
        level->preprocessor->check_values(seen, learning);
        if (lacking.empty()) lacking = lacking_fields(level->preprocessor->get_input_dimensions(), seen);
        seen = level->preprocessor->output_shape(seen);
        if (!continues_chain(level->model.get())) break;
        level = static_cast<const PreProcessorModel*>(level->model.get());
    }
    // A record without the text or image fields an encoder reads passes it
    // unchanged; when the model then refuses its shape, the missing fields are
    // the reason, not the numeric values the model counts.
    if (!lacking.empty()) {
        try {
            level->model->check_record_shape(seen, false);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument(lacking);
        }
    }
    level->model->check_record_shape(seen, learning);
}

void PreProcessorModel::check_label(float label) const {
    const PreProcessorModel* level = this;
    for (;;) {
        level->require_parts();
        if (!continues_chain(level->model.get())) break;
        level = static_cast<const PreProcessorModel*>(level->model.get());
    }
    level->model->check_label(label);
}

void PreProcessorModel::persist_loaded() const {
    if (model && preprocessor && !preprocessor->get_output_dimensions().matches(model->get_dimensions()))
        throw std::runtime_error(std::string("invalid PreProcessorModel state: ") + kShapeMismatch);
}
