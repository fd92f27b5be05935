#pragma once

// The gate of each model: a model runs one call at a time.
//
// - A call from a thread that finds another thread inside the model waits for
//   it to leave, with the interpreter lock given back meanwhile (the thread
//   inside may need it: a Python member, a remote client waiting for its
//   server).
// - A call from the thread already inside (user code calling the model it
//   belongs to) raises RuntimeError, and so does one whose wait would close a
//   ring of threads waiting for each other.
// - Ctrl-C ends a wait with KeyboardInterrupt, the model untouched: the same
//   check stops long native work of the model called between its steps
//   (between two members of a composite, two rounds of a booster).
// - In the child of a fork, the gates and records of the threads that did not
//   come along are free.
//
// Lock order (the engine's rule, python_host/take_back.hpp): the gates' mutex
// is taken with or without the interpreter lock, but a thread that holds the
// mutex never takes the interpreter lock, neither taking it back after a wait
// nor for the look at Ctrl-C.
#include "common/interrupt.hpp"
#include "common/model.hpp"

namespace ko::bindings {

// Inside one model, or two (a comparison), for the life of the scope: the
// gates are entered on construction, which may wait or throw as above, and
// left on destruction. Two gates are entered in address order, so that two
// comparisons of the same pair from two threads never wait for each other.
// Used with the interpreter lock held.
class model_call {
public:
    explicit model_call(const Model& model);
    model_call(const Model& a, const Model& b);
    ~model_call();
    model_call(const model_call&) = delete;
    model_call& operator=(const model_call&) = delete;

private:
    model_call(const Model* first, const Model* second);

    const Model* first_;
    const Model* second_ = nullptr;
};

// Once, when the module is imported, from the main thread: installs the
// interrupt check of the engine's waits and work, the fork handlers and the
// hook that ends the library steps as the program ends.
void install_call_gates();

// How many times the interrupt check has taken the interpreter lock for a
// look at the pending signals, on a thread that had given it away (the work
// of a booster's window, a wait), since the module was imported.
unsigned long long signal_looks_taking_the_lock() noexcept;

}  // namespace ko::bindings
