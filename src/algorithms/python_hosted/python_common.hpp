#pragma once

// What the two Python-hosted models share once the interpreter lock is held.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>

#include "algorithms/python_hosted/python_utils.hpp"
#include "common/input_data.hpp"
#include "output.pb.h"

namespace ko::python_hosted {

namespace py = pybind11;

// The globals of the executing Python frame, or those of __main__.
py::dict caller_globals();

// A class by module and name, or, with no module, the class stored in the
// database for (namespace, venv, class); `who` names the model in the error
// for a stored module ("PythonModel", "PythonEnsembleModel").
py::object find_class(const std::string& namespace_name, const std::string& module_name,
                      const std::string& class_name, const std::string& venv_name, const char* who);

// Calls init_imports() when the object has it, first writing the line
// "Calling init_imports" to standard output when `announce` is set.
void call_init_imports(const py::object& object, bool announce);

// The attribute `name` of `object`, kept for good.
void keep_attribute(KeptObject& into, const py::object& object, const char* name);

// Python's == of two user objects.
bool python_equal(PyObject* a, PyObject* b);

// A `bytes` result of dill's dumps, or the type error.
std::string bytes_of(const py::object& image);

// Calls a user method with the record, or with the record and the result,
// as the InputData and OutputData that refer to the engine's own objects: what
// user code writes during the call lands in them. A wrapper made for the call
// that user code still holds once the call ends (kept in an attribute, or in a
// traceback when the call raised) is handed its own copy of the object as it
// was then, so that it never outlives the object it refers to; later writes
// through it no longer reach the engine. A record that is already a Python
// object (the caller's own InputData) is passed as that object and left alone.
// User code may change the record during the call only when `model` (the
// calling model, as a Model*) is the root of the call: see calls_reading.
void call_with_record(PyObject* method, const void* model, const input_data& record);
void call_with_record(PyObject* method, const void* model, const input_data& record, output::Output& result);

}  // namespace ko::python_hosted
