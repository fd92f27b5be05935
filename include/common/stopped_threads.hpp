#pragma once

// Threads stopped for good as the process ends.
//
// As a program ends, the engine stops some threads where they are, for good,
// instead of letting them run on into state that is being torn down: a thread
// inside a library's step once the steps are closed (library_steps.hpp), and
// a thread that the interpreter ends while it takes the interpreter lock back
// (python_host/take_back.hpp). Such a thread never runs again, and nothing of
// its stack unwinds: whatever it holds stays held. So the engine remembers
// these threads, and whatever they hold counts as held by nobody: the gate of
// a model such a thread was inside lets the thread that runs the program's
// exit-time code in, and a record it was reading may be changed again.
// Every place where a thread may be stopped leaves the models it was calling
// whole, as a stop by Ctrl-C at that place would (common/interrupt.hpp).
//
// The registry is process-wide, never destroyed, and touched only on those
// rare paths and when a thread finds something held by another.

#include <thread>

namespace ko {

// Records the calling thread as stopped, runs `then` (if given), and sleeps
// for ever. The thread holds none of the engine's locks and not the
// interpreter lock.
[[noreturn]] void stop_for_good(void (*then)() noexcept = nullptr) noexcept;

// Whether `thread` was stopped for good (false for the id of no thread).
bool stopped_for_good(std::thread::id thread) noexcept;

// Whether any thread was stopped for good: a cheap look before a search.
bool any_stopped_for_good() noexcept;

// In the child of a fork, which runs the forking thread alone: the threads of
// the parent are forgotten.
void stopped_threads_after_fork_in_child() noexcept;

}  // namespace ko
