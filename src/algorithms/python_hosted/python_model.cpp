/*
 * Runs a single user-written Python class as a model, made from inline source or from a class
 * found by module or in the database. Each way of getting the object, loading included, ends the
 * same: py_object adopts it and fetch_methods binds its learn_one and predict_one, which the
 * prechecked calls then use under the interpreter lock. The saved form is the dill image of the
 * whole object.
 */
#include "algorithms/python_hosted/python_model.hpp"

#include <stdexcept>
#include <utility>
#include <typeinfo>

#include "python_common.hpp"

using namespace ko::python_hosted;

PythonModel::PythonModel(const std::string& code, const std::string& class_name_) : class_name(class_name_) {
    // Brings the interpreter up before the lock on the next line is taken, which needs a running
    // one.
    init();
    py::gil_scoped_acquire gil;
    py::dict globals = caller_globals();
    py::exec(py::str(code), globals, globals);
    if (!globals.contains(class_name)) throw std::runtime_error("Class " + class_name + " not found in code");
    py::object object = globals[py::str(class_name)]();
    call_init_imports(object, true);
    py_object.adopt(object.release().ptr());
    fetch_methods();
}

// The environment name joins both parts, so namespace "shop" with venv "v1" gives "shop.v1".
PythonModel::PythonModel(int numerical_count, const std::string& namespace_name, const std::string& module_name_,
                         const std::string& class_name_, const std::string& data_dir_, const std::string& venv_name)
    : module_name(module_name_), class_name(class_name_), data_dir(data_dir_), venv(namespace_name + "." + venv_name) {
    init();
    py::gil_scoped_acquire gil;
    py::object cls = find_class(namespace_name, module_name, class_name, venv_name, "PythonModel");
    py::object object = cls();
    call_init_imports(object, true);
    py_object.adopt(object.release().ptr());
    fetch_methods();
    dims.numeric_count = numerical_count;
}

PythonModel::~PythonModel() {
    py_object.adopt(nullptr);
    py_learn_one.adopt(nullptr);
    py_predict_one.adopt(nullptr);
    let_go(counted);
}

// The constructor from source leaves venv empty, and PYTHONPATH is then not touched; the lookup
// constructor's name holds at least the dot, so there it is set.
void PythonModel::init() { bring_up(data_dir, venv, !venv.empty(), counted); }

void PythonModel::fetch_methods() {
    const auto object = py::reinterpret_borrow<py::object>(py_object.get());
    keep_attribute(py_learn_one, object, "learn_one");
    keep_attribute(py_predict_one, object, "predict_one");
}

void PythonModel::learn_prechecked(const input_data& record) {
    py::gil_scoped_acquire gil;
    call_with_record(py_learn_one.get(), static_cast<const Model*>(this), record);
}

void PythonModel::predict_prechecked(const input_data& record, output::Output& result) {
    py::gil_scoped_acquire gil;
    call_with_record(py_predict_one.get(), static_cast<const Model*>(this), record, result);
}

void PythonModel::serialize_hooks() {
    py::gil_scoped_acquire gil;
    // With no object held, None is pickled, so dumps still has a valid argument.
    py::object object = py_object ? py::reinterpret_borrow<py::object>(py_object.get()) : py::none();
    serialized_object = bytes_of(py::module_::import("dill").attr("dumps")(object));
}

void PythonModel::deserialize_hooks() {
    init();
    py::gil_scoped_acquire gil;
    py::object object = py::module_::import("dill").attr("loads")(py::bytes(serialized_object));
    serialized_object.clear();
    py_object.adopt(object.release().ptr());
    // Needed after the adopt: methods fetched earlier would still be bound to the previous object.
    fetch_methods();
}

bool PythonModel::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const PythonModel*>(&other);
    if (!o || module_name != o->module_name || class_name != o->class_name || data_dir != o->data_dir ||
        venv != o->venv)
        return false;
    py::gil_scoped_acquire gil;
    // Equal settings are not enough: the user objects decide, by identity if their class defines
    // no __eq__.
    return python_equal(py_object.get(), o->py_object.get());
}
