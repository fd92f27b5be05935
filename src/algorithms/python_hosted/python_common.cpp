#include "python_common.hpp"

#include <iostream>
#include <stdexcept>

#include "common/kolvane_config.hpp"
#include "data_store/pg_store.hpp"

namespace ko::python_hosted {

py::dict caller_globals() {
    if (PyObject* globals = PyEval_GetGlobals()) return py::reinterpret_borrow<py::dict>(globals);
    return py::module_::import("__main__").attr("__dict__");
}

py::object find_class(const std::string& namespace_name, const std::string& module_name,
                      const std::string& class_name, const std::string& venv_name, const char* who) {
    if (!module_name.empty()) return py::module_::import(module_name.c_str()).attr(class_name.c_str());
    std::string image;
    {
        PostgresStore store(KolvaneConfig::get_instance().postgres_url);
        const auto object = store.get_python_object(namespace_name, venv_name, class_name);
        if (!object) throw std::runtime_error("Python object not found in DB");
        if (object->type != PythonObjectType::Class)
            throw std::runtime_error(std::string(who) + " only supports class inputs from DB");
        image = object->object;
    }
    return py::module_::import("cloudpickle").attr("loads")(py::bytes(image));
}

void call_init_imports(const py::object& object, bool announce) {
    if (!py::hasattr(object, "init_imports")) return;
    if (announce) std::cout << "Calling init_imports" << std::endl;
    object.attr("init_imports")();
}

void keep_attribute(KeptObject& into, const py::object& object, const char* name) {
    py::object attribute = object.attr(name);
    into.adopt(attribute.release().ptr());
}

bool python_equal(PyObject* a, PyObject* b) {
    if (!a || !b) return a == b;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

std::string bytes_of(const py::object& image) {
    if (!PyBytes_Check(image.ptr()))
        throw py::type_error("Object of type '" + std::string(Py_TYPE(image.ptr())->tp_name) +
                             "' is not an instance of 'bytes'");
    return image.cast<std::string>();
}

py::object as_input(const input_data& record) {
    return py::cast(const_cast<input_data*>(&record), py::return_value_policy::reference);
}

py::object as_output(output::Output& result) { return py::cast(&result, py::return_value_policy::reference); }

}  // namespace ko::python_hosted
