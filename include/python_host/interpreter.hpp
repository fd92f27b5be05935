#pragma once

// The Python interpreter that the engines running Python code use.
//
// Inside Python (the engine loaded as an extension module) the running
// interpreter is used as it is. A program of the engine with no interpreter
// (a C++ test, a benchmark) gets one started on first use; it is never
// finalised and lives until the process ends.

namespace ko::python {

// Starts the process's interpreter when none is initialised: a Python (not
// isolated) configuration with command-line parsing off and the interpreter's
// signal handlers installed, no program arguments, then the program's folder
// put first on sys.path. Does nothing when an interpreter runs. Safe to call
// from several threads; the thread that starts the interpreter must outlive
// its use (a program's main thread does). Throws std::runtime_error with the interpreter's
// status message ("Failed to prepare CPython" or "Failed to init CPython" when
// it carries none) when the start fails; a later call tries again.
//
// It leaves the interpreter lock as it found it (a started interpreter's lock
// is free): every call into Python takes it with pybind11::gil_scoped_acquire,
// which is re-entrant.
void ensure_interpreter();

// True when an interpreter is initialised in this process.
bool interpreter_running();

}  // namespace ko::python
