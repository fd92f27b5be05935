#pragma once

#include <initializer_list>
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
// PYTHONPATH is unset). Every call prepends again.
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

// A strong reference to a user's Python object that is never released: the
// owner forgets it without touching the reference count, so destroying a
// model needs neither the interpreter lock nor a running interpreter, and the
// object lives until the process ends.
class KeptObject {
public:
    KeptObject() = default;
    KeptObject(const KeptObject&) = delete;
    KeptObject& operator=(const KeptObject&) = delete;
    ~KeptObject() { ptr_ = nullptr; }
    // Takes over one reference to `object` (forgetting any earlier one).
    void adopt(PyObject* object) { ptr_ = object; }
    PyObject* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

// Gives each handle `to` one more reference to the object its `from` holds:
// a copy set aside shares its source's user object rather than a pickled
// copy of it. Needs the interpreter lock.
void share_references(std::initializer_list<std::pair<KeptObject*, const KeptObject*>> handles);

// The bring-up every Python-hosted model runs before it touches Python:
//   1. the PYTHONPATH update, when `set_path` is true;
//   2. under PythonModelBase::interpreter_mutex: an interpreter started when
//      none runs (and no model counts yet), and the counter moved up, after
//      which `counted` is true;
//   3. under the interpreter lock: kolvane_bindings.pellary imported (the
//      record and result types), data_dir appended to sys.path, and for a
//      non-empty venv its site-packages put first on sys.path when absent.
void bring_up(const std::string& data_dir, const std::string& venv, bool set_path, bool& counted);
// Gives back the count of a model whose bring-up ran.
void let_go(bool& counted);

}  // namespace ko::python_hosted
