#pragma once

// The interpreter of a test program, with the engine's two Python modules
// (compiled into the program) registered under their package names, so that
// the Python-hosted models find kolvane_bindings.pellary and hand base models
// over as tarvel Model objects. Also puts a module of user classes, built
// from source text, into sys.modules.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>

#include "python_host/interpreter.hpp"

extern "C" PyObject* PyInit_pellary();
extern "C" PyObject* PyInit_tarvel();

namespace ko::testing {

inline void load_binding_modules() {
    ko::python::ensure_interpreter();
    namespace py = pybind11;
    py::gil_scoped_acquire gil;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("kolvane_bindings.pellary")) return;
    py::object package = py::module_::import("types").attr("ModuleType")("kolvane_bindings");
    package.attr("__path__") = py::list();
    modules["kolvane_bindings"] = package;
    auto pellary = py::reinterpret_steal<py::object>(PyInit_pellary());
    if (!pellary) throw py::error_already_set();
    modules["kolvane_bindings.pellary"] = pellary;
    package.attr("pellary") = pellary;
    auto tarvel = py::reinterpret_steal<py::object>(PyInit_tarvel());
    if (!tarvel) throw py::error_already_set();
    modules["kolvane_bindings.tarvel"] = tarvel;
    package.attr("tarvel") = tarvel;
}

// A module `name` made from `code`, importable from then on.
inline void define_module(const std::string& name, const std::string& code) {
    load_binding_modules();
    namespace py = pybind11;
    py::gil_scoped_acquire gil;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(name)) return;
    py::object module = py::module_::import("types").attr("ModuleType")(name);
    py::exec(py::str(code), module.attr("__dict__"));
    modules[py::str(name)] = module;
}

}  // namespace ko::testing
