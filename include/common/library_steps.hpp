#pragma once

// Long work inside a library run without the host's lock (a booster training
// a window, an image decoded), and the end of the process.
//
// When a program ends, the host finalises the interpreter and the process
// then destroys the libraries' static state (their registries, thread-local
// stores, allocators). A thread still running library code at that moment
// (a daemon thread of the host, say, that gave the interpreter lock away for
// a booster's window) would run on destroyed state and crash the process. So
// the host closes the steps as the program ends, before anything is torn
// down (close_library_steps()): from then on a thread inside a step stops
// for good at its next point between two calls into the library
// (library_step_point(), which every interruption point runs), one that
// starts a step stops for good at its start, and the close waits until no
// thread is inside a library call any more. A thread that finishes its step
// meanwhile goes on to take the host's lock back, and the host stops it
// there (python_host/take_back.hpp). A thread stopped this way holds none of
// the engine's locks and ends with the process; what it was inside counts as
// held by nobody (stopped_threads.hpp).
//
// The thread that closes the steps is never stopped: it goes on to run the
// program's exit-time code (the host's exit handlers, finalisers, the
// destructors of module globals), which may start steps of its own, and it
// is the thread that later tears the libraries down, after that code.
//
// The ordinary path costs two atomic operations per step and the look at
// one flag per point.

#include <atomic>

namespace ko {

namespace detail {
// Set once the steps are closed.
extern std::atomic<bool> library_steps_closing;
// Stops the calling thread for good when it is inside a step and did not
// close the steps.
void stop_if_inside_step() noexcept;
}  // namespace detail

// Inside a library's long work for the life of the scope (nesting counts
// once). Constructed without the host's lock held, and with none of the
// engine's locks held: when the process is ending it never returns.
class library_step {
public:
    library_step() noexcept;
    ~library_step();
    library_step(const library_step&) = delete;
    library_step& operator=(const library_step&) = delete;
};

// Between two calls into the library inside a step: stops the calling
// thread for good once the steps are closed, unless it closed them. Nothing
// otherwise.
inline void library_step_point() noexcept {
    if (detail::library_steps_closing.load(std::memory_order_relaxed)) detail::stop_if_inside_step();
}

// From the host, as the program ends, with its lock held: no library step
// of another thread runs on after this returns (see above). Called once;
// later calls return at once.
void close_library_steps() noexcept;

// In the child of a fork, which runs the forking thread alone: the steps of
// the threads that did not come along are not waited for.
void library_steps_after_fork_in_child() noexcept;

// Whether the steps are closed (the process is ending).
bool library_steps_closed() noexcept;

}  // namespace ko
