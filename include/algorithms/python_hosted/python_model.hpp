#pragma once

#include <string>

#include "algorithms/python_hosted/python_utils.hpp"
#include "common/model.hpp"

// A model whose learning and prediction are done by an instance of a user's
// Python class: learn_one(record) and predict_one(record, result), with the
// record as an InputData and the result as an OutputData that refer to the
// engine's own objects during the call (what user code keeps past it becomes
// its own copy as the call left it). The class comes from source text, from an
// importable module, or from the database (a cloudpickle image stored for a
// namespace).
// The user object's state is saved as its dill image.
class PythonModel : public ko::Persisted<PythonModel, Model> {
public:
    // For the loader: deserialize_hooks() rebuilds the user object.
    PythonModel() = default;
    // Runs `code` in the calling Python frame's globals (those of __main__
    // when no Python frame runs) and instantiates its `class_name`: throws
    // std::runtime_error "Class NAME not found in code" when the globals hold
    // no such name.
    PythonModel(const std::string& code, const std::string& class_name);
    // The class `class_name` of `module_name`, or when that is empty, the
    // class stored for (namespace_name, venv_name, class_name) in the
    // database of the engine's configuration.
    PythonModel(int numerical_count, const std::string& namespace_name, const std::string& module_name,
                const std::string& class_name, const std::string& data_dir, const std::string& venv_name);
    PythonModel(const PythonModel&) = delete;
    PythonModel& operator=(const PythonModel&) = delete;
    // Gives its user object back to Python (python_utils.hpp).
    ~PythonModel() override;

    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data& record) override;
    // User code decides what its predictions give.
    int32_t class_count() const override { return ko::kAnyClasses; }
    // The dill image of the user object into serialized_object.
    void serialize_hooks() override;
    // Bring-up, then the user object from serialized_object (emptied).
    void deserialize_hooks() override;
    // Same class settings and user objects equal by Python's ==: the live
    // object, which serialized_object holds only while saving.
    bool operator==(const Model& other) const override;

    void init();

    KO_PERSIST_CLASS(PythonModel, &PythonModel::serialized_object, &PythonModel::module_name,
                     &PythonModel::class_name, &PythonModel::data_dir, &PythonModel::venv, &PythonModel::dims);

    // The dill image of the user object, filled while saving and emptied by
    // the next load.
    std::string serialized_object;

    PyObject* user_object() const { return py_object.get(); }

private:
    std::string module_name;
    std::string class_name;
    std::string data_dir;
    std::string venv;

    void fetch_methods();

    ko::python_hosted::KeptObject py_object;
    ko::python_hosted::KeptObject py_learn_one;
    ko::python_hosted::KeptObject py_predict_one;
    bool counted = false;
};
