#pragma once

// Taking the interpreter lock back after giving it away, for a thread of the
// engine's own code (a wait for a server, a model, a timer).
//
// Lock order, for every lock of the engine: never take the interpreter lock
// (back) while holding another lock. Any lock may be taken with or without
// the interpreter lock, but a thread that holds one gives every lock it holds
// up before it takes the interpreter lock, here or anywhere else (a look at
// Ctrl-C, a call into Python, leaving an UnlockedWait scope): the thread that
// holds the interpreter lock may be waiting for that other lock, and each
// would wait for the other for ever.
//
// While the interpreter shuts down, it ends every other thread that asks for
// the lock, by unwinding the thread's stack as a thread's exit does. The
// engine's frames above would then clean up without the lock: release Python
// objects, end the reading of a record, leave a model's gate, while the
// interpreter frees what they touch. Such a thread stops here instead, for
// good, and ends with the process, as a Python thread blocked in the same wait
// would: the program exits as it would without the engine. The same holds for
// a thread in user code that gave the lock away (a sleep, a socket) when the
// interpreter ends it there. What the thread was inside (a model's gate, the
// reading of a record) then counts as held by nobody, so that the program's
// exit-time code can still use it (common/stopped_threads.hpp).
//
// Only for code that sees Python's headers; include <Python.h> first.

#include <cxxabi.h>

#include "common/stopped_threads.hpp"

namespace ko::python {

// Where a thread that the interpreter ends stops instead: from a handler of
// abi::__forced_unwind that caught the ending before any of the engine's
// frames cleaned up.
[[noreturn]] inline void stop_for_good() { ko::stop_for_good(); }

// Takes the interpreter lock back for `state`, the thread state that
// PyEval_SaveThread returned. Never returns while the interpreter shuts down.
inline void take_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        stop_for_good();
    }
}

}  // namespace ko::python
