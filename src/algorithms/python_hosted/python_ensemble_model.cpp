/*
 * Runs a user's Python class over a list of base models, and saves, loads and compares the two
 * together. Both constructors and loading follow one path: init brings the interpreter up, the
 * lock is taken, the Python object is made, py_object adopts it, and fetch_methods keeps its
 * learn_one and predict_one. Learning and predicting then call these kept methods with the record.
 * Saving writes the Python object with numbered references to the base models, whose own images
 * are stored beside it.
 */
#include "algorithms/python_hosted/python_ensemble_model.hpp"

#include <stdexcept>
#include <utility>
#include <typeinfo>

#include "python_common.hpp"

using namespace ko::python_hosted;

namespace {

// dill's pickler and unpickler with the base models written as references:
// each object that wraps base model i is saved as ("kolvane.base", i) and
// loaded as the Model object given for base i.
constexpr const char* kBasePickling = R"(
import io
import pickle
import dill


class BasePickler(dill.Pickler):
    def __init__(self, file, bases):
        super().__init__(file)
        self._ids = {id(b): i for i, b in enumerate(bases)}

    def persistent_id(self, obj):
        i = self._ids.get(id(obj))
        return None if i is None else ("kolvane.base", i)


class BaseUnpickler(dill.Unpickler):
    def __init__(self, file, bases):
        super().__init__(file)
        self._bases = bases

    def persistent_load(self, pid):
        if isinstance(pid, tuple) and len(pid) == 2 and pid[0] == "kolvane.base" and 0 <= pid[1] < len(self._bases):
            return self._bases[pid[1]]
        raise pickle.UnpicklingError("unknown persistent id: %r" % (pid,))


def dumps(obj, bases):
    out = io.BytesIO()
    BasePickler(out, bases).dump(obj)
    return out.getvalue()


def loads(data, bases):
    return BaseUnpickler(io.BytesIO(data), bases).load()
)";

// The helper functions, made once and kept for the life of the process.
py::handle base_pickling() {
    static PyObject* functions = [] {
        py::dict scope;
        // One dict is both globals and locals: dumps and loads look up BasePickler and
        // BaseUnpickler in their globals and would not find them in a separate locals dict.
        py::exec(kBasePickling, scope, scope);
        return scope.release().ptr();
    }();
    return functions;
}

}  // namespace

// The order is part of the saved form, since a base is written as its position. pybind11 returns
// the Python object already registered for a model, so a base the user object still holds keeps
// its id and BasePickler recognises it.
static py::list models_list(const std::vector<std::shared_ptr<Model>>& base_models) {
    py::list out;
    for (const auto& base : base_models) out.append(py::cast(base));
    return out;
}

PythonEnsembleModel::PythonEnsembleModel(const std::string& code_, const std::string& class_name_,
                                         const std::vector<std::shared_ptr<Model>>& base_models_)
    : base_models(base_models_), class_name(class_name_), code(code_) {
    initializeFromCode(code);
}

void PythonEnsembleModel::initializeFromCode(const std::string& source) {
    // Comes before the lock: init may have to start the interpreter, and the lock cannot be taken
    // without one.
    init();
    py::gil_scoped_acquire gil;
    py::dict globals = caller_globals();
    // The source runs in the caller's globals, so what it defines stays visible there afterwards.
    py::exec(py::str(source), globals, globals);
    if (!globals.contains(class_name))
        throw std::runtime_error("Python code must define a class named '" + class_name + "'");
    py::object object = globals[py::str(class_name)](models_list(base_models));
    call_init_imports(object, false);
    py_object.adopt(object.release().ptr());
    fetch_methods();
}

PythonEnsembleModel::PythonEnsembleModel(const std::vector<std::shared_ptr<Model>>& base_models_,
                                         const std::string& namespace_name, const std::string& module_name_,
                                         const std::string& class_name_, const std::string& data_dir_,
                                         const std::string& venv_name)
    : base_models(base_models_),
      module_name(module_name_),
      class_name(class_name_),
      data_dir(data_dir_),
      venv(namespace_name + "." + venv_name) {
    // Refused before init, so that nothing is started or counted for such a model.
    if (base_models.empty()) throw std::runtime_error("PythonEnsembleModel requires at least one base model.");
    init();
    py::gil_scoped_acquire gil;
    py::object cls = find_class(namespace_name, module_name, class_name, venv_name, "PythonEnsembleModel");
    py::object object = cls(models_list(base_models));
    call_init_imports(object, false);
    py_object.adopt(object.release().ptr());
    fetch_methods();
}

PythonEnsembleModel::~PythonEnsembleModel() {
    py_object.adopt(nullptr);
    py_learn_one.adopt(nullptr);
    py_predict_one.adopt(nullptr);
    let_go(counted);
}

void PythonEnsembleModel::init() { bring_up(data_dir, venv, true, counted); }

// The kept methods are bound to the object in py_object, so this must run again after each adopt
// of a new one. A class that lacks either method raises here, not at the first record.
void PythonEnsembleModel::fetch_methods() {
    const auto object = py::reinterpret_borrow<py::object>(py_object.get());
    keep_attribute(py_learn_one, object, "learn_one");
    keep_attribute(py_predict_one, object, "predict_one");
}

// Each base model is asked as well, before user code can pass the record on to it; a null entry is
// skipped.
void PythonEnsembleModel::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    for (const auto& base : base_models)
        if (base) base->check_record_shape(shape, learning);
}

void PythonEnsembleModel::learn_prechecked(const input_data& record) {
    py::gil_scoped_acquire gil;
    // Cast to Model* before it becomes a void*: the root of a call is recognised by its Model
    // address, which may differ from the address of the derived object.
    call_with_record(py_learn_one.get(), static_cast<const Model*>(this), record);
}

void PythonEnsembleModel::predict_prechecked(const input_data& record, output::Output& result) {
    py::gil_scoped_acquire gil;
    call_with_record(py_predict_one.get(), static_cast<const Model*>(this), record, result);
}

void PythonEnsembleModel::serialize_hooks() {
    {
        py::gil_scoped_acquire gil;
        py::object object = py_object ? py::reinterpret_borrow<py::object>(py_object.get()) : py::none();
        serialized_object = bytes_of(base_pickling()["dumps"](object, models_list(base_models)));
    }
    serialized_base_models.clear();
    for (const auto& base : base_models) serialized_base_models.push_back(base->serialize());
}

void PythonEnsembleModel::deserialize_hooks() {
    init();
    std::vector<std::shared_ptr<Model>> restored;
    // The base models come back first, because loads resolves ("kolvane.base", 1) to element 1 of
    // this list.
    for (const std::string& buffer : serialized_base_models) restored.push_back(Model::deserialize(buffer));
    py::gil_scoped_acquire gil;
    py::object object = base_pickling()["loads"](py::bytes(serialized_object), models_list(restored));
    // Replaced after loads has succeeded; if it throws, the model keeps the base models it had.
    base_models = std::move(restored);
    serialized_base_models.clear();
    serialized_object.clear();
    py_object.adopt(object.release().ptr());
    fetch_methods();
}

bool PythonEnsembleModel::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const PythonEnsembleModel*>(&other);
    if (!o || module_name != o->module_name || class_name != o->class_name || data_dir != o->data_dir ||
        venv != o->venv)
        return false;
    py::gil_scoped_acquire gil;
    // A user class without __eq__ compares by identity, so a model and its reloaded copy are then
    // unequal.
    if (!python_equal(py_object.get(), o->py_object.get())) return false;
    if (base_models.size() != o->base_models.size()) return false;
    for (std::size_t i = 0; i < base_models.size(); ++i)
        if (!(*base_models[i] == *o->base_models[i])) return false;
    return true;
}
