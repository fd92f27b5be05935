#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algorithms/python_hosted/python_utils.hpp"
#include "common/model.hpp"

// A model whose learning and prediction are done by a user's Python class
// that is handed the ensemble's base models, as a list of tarvel Model
// objects sharing them, and drives them itself. The engine builds, saves,
// restores and compares the base models but never routes a record to them.
//
// Saving pickles the user object with dill, writing each object that wraps
// base model i as a reference ("kolvane.base", i); loading restores the base
// models first and hands the user object Model objects that share them, so
// the user object and the ensemble keep one set of base models.
class PythonEnsembleModel : public ko::Persisted<PythonEnsembleModel, Model> {
public:
    PythonEnsembleModel() = default;
    // Runs `code` in the calling Python frame's globals and instantiates
    // `class_name` with the list of base models: std::runtime_error
    // "Python code must define a class named 'NAME'" when it is not there.
    PythonEnsembleModel(const std::string& code, const std::string& class_name,
                        const std::vector<std::shared_ptr<Model>>& base_models);
    // The class from `module_name`, or from the database when that is empty.
    PythonEnsembleModel(const std::vector<std::shared_ptr<Model>>& base_models, const std::string& namespace_name,
                        const std::string& module_name, const std::string& class_name, const std::string& data_dir,
                        const std::string& venv_name);
    PythonEnsembleModel(const PythonEnsembleModel&) = delete;
    PythonEnsembleModel& operator=(const PythonEnsembleModel&) = delete;
    // Gives its user object back to Python (python_utils.hpp).
    ~PythonEnsembleModel() override;

    void initializeFromCode(const std::string& code);
    void init();

    // The user code hands the record to the base models one after another:
    // each base checks it first, so that a record one of them would refuse is
    // refused before the user code runs and any base has learnt it.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_prechecked(const input_data& record) override;
    // User code decides what its predictions give.
    int32_t class_count() const override { return ko::kAnyClasses; }
    void serialize_hooks() override;
    void deserialize_hooks() override;
    // Same class settings, user objects equal by Python's == and equal base
    // models: the live objects, which the stored images hold only while saving.
    bool operator==(const Model& other) const override;

    KO_PERSIST_CLASS(PythonEnsembleModel, &PythonEnsembleModel::serialized_object, &PythonEnsembleModel::module_name,
                     &PythonEnsembleModel::class_name, &PythonEnsembleModel::data_dir, &PythonEnsembleModel::venv,
                     &PythonEnsembleModel::dims, &PythonEnsembleModel::serialized_base_models,
                     &PythonEnsembleModel::code);

    // The images of the user object and of the base models, filled while
    // saving and emptied by the next load.
    std::string serialized_object;
    std::vector<std::string> serialized_base_models;
    std::vector<std::shared_ptr<Model>> base_models;

    PyObject* user_object() const { return py_object.get(); }

private:
    void fetch_methods();

    std::string module_name;
    std::string class_name;
    std::string data_dir;
    std::string venv;
    std::string code;

    ko::python_hosted::KeptObject py_object;
    ko::python_hosted::KeptObject py_learn_one;
    ko::python_hosted::KeptObject py_predict_one;
    bool counted = false;
};
