#include "python_host/interpreter.hpp"

#include <pybind11/embed.h>

#include <mutex>

namespace ko::python {

namespace {
std::mutex& start_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

bool interpreter_running() { return Py_IsInitialized() != 0; }

void ensure_interpreter() {
    if (interpreter_running()) return;
    std::lock_guard<std::mutex> lock(start_mutex());
    if (interpreter_running()) return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    config.install_signal_handlers = 1;
    // Clears the configuration on every path; throws with the status message.
    pybind11::initialize_interpreter(&config, 0, nullptr, true);
    // pybind11's shared state, made while this thread holds the lock: made
    // later by the first pybind11 lock taken on another thread, it is not.
    (void)pybind11::detail::get_internals();
    // Give the interpreter lock back: the starting thread may end, and every
    // call into Python takes the lock itself.
    (void)PyEval_SaveThread();
}

}  // namespace ko::python
