#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// Python objects are held by pointer in the model classes, so that their
// headers need no Python headers.
struct _object;
using PyObject = _object;

namespace python_utils {

// Puts data_dir/virtualenvs/venv/lib/python3.11/site-packages in front of the
// environment variable PYTHONPATH (or makes it the whole value when
// PYTHONPATH is unset), unless it is among its entries already: a model
// built, copied or loaded again leaves it as it is.
void resolve_and_set_python_path(std::string_view data_dir, std::string_view venv);

// The site-packages folder of a virtual environment under data_dir.
std::string site_packages(std::string_view data_dir, std::string_view venv);

}  // namespace python_utils

// What every Python-hosted model shares in the process: the start-up decision
// and the number of models whose bring-up ran and that are not destroyed yet.
struct PythonModelBase {
    static std::mutex interpreter_mutex;
    static int num_references;
};

namespace ko::python_hosted {

// A strong reference to a user's Python object, given back when the handle
// lets go of it (destroyed, or given another object): the object is freed
// with the last model that holds it. Giving it back takes the interpreter
// lock when the thread does not hold it; while the interpreter shuts down,
// or once it has, the reference is forgotten instead (the object goes with
// the interpreter), so destroying a model never waits for or touches a
// dying interpreter.
class KeptObject {
public:
    KeptObject() = default;
    KeptObject(const KeptObject&) = delete;
    KeptObject& operator=(const KeptObject&) = delete;
    ~KeptObject() { give_back(ptr_); }
    // Takes over one reference to `object`, giving back any earlier one.
    void adopt(PyObject* object) {
        PyObject* const earlier = ptr_;
        ptr_ = object;
        give_back(earlier);
    }
    PyObject* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    static void give_back(PyObject* object) noexcept;

    PyObject* ptr_ = nullptr;
};

// The bring-up every Python-hosted model runs before it touches Python:
//   1. the PYTHONPATH update, when `set_path` is true;
//   2. under PythonModelBase::interpreter_mutex: an interpreter started when
//      none runs (and no model counts yet), and the counter moved up, after
//      which `counted` is true;
//   3. under the interpreter lock: kolvane_bindings.pellary imported (the
//      record and result types), data_dir appended to sys.path when absent,
//      and for a non-empty venv its site-packages put first on sys.path when
//      absent. A bring-up again (a copy, a load) adds nothing.
void bring_up(const std::string& data_dir, const std::string& venv, bool set_path, bool& counted);
// Gives back the count of a model whose bring-up ran.
void let_go(bool& counted);

}  // namespace ko::python_hosted
