#include "algorithms/python_hosted/python_utils.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/kolvane_config.hpp"
#include "python_host/interpreter.hpp"

namespace py = pybind11;

std::mutex PythonModelBase::interpreter_mutex;
int PythonModelBase::num_references = 0;

namespace python_utils {

std::string site_packages(std::string_view data_dir, std::string_view venv) {
    std::string path(data_dir);
    path += "/virtualenvs/";
    path += venv;
    path += "/lib/python3.11/site-packages";
    return path;
}

void resolve_and_set_python_path(std::string_view data_dir, std::string_view venv) {
    std::string value = site_packages(data_dir, venv);
    if (const std::optional<std::string> old = ko::environment_variable("PYTHONPATH")) {
        for (std::size_t from = 0; from <= old->size();) {
            const std::size_t to = std::min(old->find(':', from), old->size());
            if (std::string_view(*old).substr(from, to - from) == value) return;
            from = to + 1;
        }
        value += ':';
        value += *old;
    }
    ::setenv("PYTHONPATH", value.c_str(), 1);
}

}  // namespace python_utils

namespace ko::python_hosted {

namespace {

// The mutex is held across a fork, so that the child, which runs the forking
// thread alone, never finds it locked by a thread it does not have.
void hold_across_forks() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        const auto lock = [] { PythonModelBase::interpreter_mutex.lock(); };
        const auto unlock = [] { PythonModelBase::interpreter_mutex.unlock(); };
        if (pthread_atfork(+lock, +unlock, +unlock) != 0)
            throw std::runtime_error("cannot register the fork handlers");
    });
}

}  // namespace

void bring_up(const std::string& data_dir, const std::string& venv, bool set_path, bool& counted) {
    if (set_path) python_utils::resolve_and_set_python_path(data_dir, venv);
    hold_across_forks();
    {
        std::lock_guard lock(PythonModelBase::interpreter_mutex);
        if (PythonModelBase::num_references == 0) ko::python::ensure_interpreter();
        ++PythonModelBase::num_references;
        counted = true;
    }
    py::gil_scoped_acquire gil;
    // The record and result types must be registered before any user code
    // sees a record.
    py::module_::import("kolvane_bindings.pellary");
    py::list path = py::module_::import("sys").attr("path");
    py::str data(data_dir);
    if (!path.contains(data)) path.append(data);
    // PYTHONPATH is read only when an interpreter starts: inside Python the
    // environment's packages are importable only through sys.path.
    if (!venv.empty()) {
        py::str site(python_utils::site_packages(data_dir, venv));
        if (!path.contains(site)) path.insert(0, site);
    }
}

void KeptObject::give_back(PyObject* object) noexcept {
    if (object == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    if (PyGILState_Check()) {
        Py_DECREF(object);
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(state);
}

void let_go(bool& counted) {
    if (!counted) return;
    std::lock_guard lock(PythonModelBase::interpreter_mutex);
    --PythonModelBase::num_references;
    counted = false;
}

}  // namespace ko::python_hosted
