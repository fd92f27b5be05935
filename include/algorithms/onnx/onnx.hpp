#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/model.hpp"

// Predictions of a model trained elsewhere and exported in the ONNX format,
// run by ONNX Runtime through its Python interface in the process's
// interpreter (started here when the engine runs outside Python).
//
// The model's bytes come with the configuration, or by name from the object
// store (bucket "model-store", object "onnx/<name>") with the store settings
// of KolvaneConfig. It never learns.
//
// The model has exactly one input, a tensor that receives the record's
// numeric values, and only tensor outputs; other models are refused when the
// session is set up. A new model's input must hold floats and its outputs at
// least one value (fromModelData, fromModelName). Each prediction wraps the record's numeric values as the
// input tensor (no copy), runs the session once and copies the output values
// into the result: with T = output_size, T > 1 appends every value, output
// after output, to class_probabilities and sets score to the T-th of them
// (left unset when the outputs hold fewer); T = 1 sets score (the last value
// wins); T < 1 writes nothing. predicted_class is never written.
//
// A composite over classifiers reads the class probabilities alone
// (class_answer): the values of the second output of a model whose first
// output holds one value (the usual export of a classifier: its label, then
// its probabilities), all T values of any other model of T > 1; a model of
// one value gives no class probabilities.
//
// The runtime's own failures (bytes that are not a model, a failing run) are
// raised as std::runtime_error carrying the runtime's error class and text.
class ONNXModel : public ko::Persisted<ONNXModel, Model> {
public:
    // An empty model, for loading: deserialize_hooks sets it up.
    ONNXModel();
    // From the model bytes (is_model_data) or from the model's name in the store.
    ONNXModel(const std::string& source, bool is_model_data);
    // A session of its own, set up from other's model bytes or name.
    ONNXModel(const ONNXModel& other);
    ONNXModel& operator=(const ONNXModel&) = delete;
    ~ONNXModel() override;

    // New models owned by the caller. A model that would fail every
    // prediction (an input whose elements are not floats) or never give a
    // value (outputs that hold none) is refused (std::invalid_argument); a
    // stored one loads all the same.
    static ONNXModel* fromModelData(const std::string& model_data);
    static ONNXModel* fromModelName(const std::string& model_save_name);

    // Learns nothing; a record of another width is refused all the same.
    void learn_prechecked(const input_data&) override {}
    // Refuses a record whose numeric count differs from the input tensor's
    // element count here too, where the values are read (std::invalid_argument).
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // A record whose numeric count differs from the input tensor's element
    // count is refused (std::invalid_argument).
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void deserialize_hooks() override;
    // The number of class probabilities (class_values), ko::kNoClasses for none.
    int32_t class_count() const override { return class_values; }
    // Keeps the last class_values entries of the class probabilities, and
    // names the first largest of them as the predicted class.
    void class_answer(output::Output& answer) const override;

    KO_PERSIST_CLASS(ONNXModel, &ONNXModel::model_save_name, &ONNXModel::model_data);
    void persist_loaded() const;

    // Creates the session from model_data, or from the store when model_data
    // is empty, then reads the session's names and shapes.
    void initializeEverything();
    // Reads input and output names, the input shape and output_size from the
    // session; refuses a model that is not one tensor in, tensors out.
    void initializeSessionInfo();

    // The input tensor's shape: the declared dimensions, a symbolic one as 1.
    std::vector<int64_t> input_shape;
    // The input's type as the runtime names it ("tensor(float)").
    std::string input_type;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    // T: over all outputs, the product of each one's declared dimensions, a
    // symbolic dimension counting as 1.
    int32_t output_size = 0;
    // How many values at the end of the outputs are class probabilities: the
    // second output's values after a first output of one value, else T when
    // T > 1, else 0.
    int32_t class_values = 0;
    // The model file when built from bytes; empty when built from a name.
    std::string model_data;
    // The model's name in the store when built from a name; empty otherwise.
    std::string model_save_name;

private:
    // The session and what each run hands it, as Python objects.
    struct Runtime;
    void create_session(const std::string& bytes);
    std::size_t input_count() const;
    void release_runtime() noexcept;
    void refuse_unusable() const;

    Runtime* runtime = nullptr;
};
