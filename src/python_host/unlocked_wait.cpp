// Python's header first, as it asks.
#include <Python.h>

#include "python_host/unlocked_wait.hpp"

#include "python_host/take_back.hpp"

namespace ko::python {

// PyGILState_Check answers "yes" when no interpreter was ever started, so the
// interpreter is asked about first.
UnlockedWait::UnlockedWait() noexcept {
    if (Py_IsInitialized() && PyGILState_Check()) saved_ = PyEval_SaveThread();
}

UnlockedWait::~UnlockedWait() {
    if (saved_) take_back(static_cast<PyThreadState*>(saved_));
}

}  // namespace ko::python
