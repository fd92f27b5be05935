#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Stopping long native work on request (Ctrl-C). The host that runs the
// engine (the Python binding) installs a check that throws `interrupted` when
// its user asked to stop; loops that can run for long (training a booster,
// generating tokens) call interruption_point() between steps, at places where
// stopping leaves every model whole. Without a host check it does nothing.
class Model;

namespace ko {

// Thrown by the host's check. Deliberately not a std::exception, so that no
// handler that turns engine errors into others swallows or renames it: it
// reaches the host as it left the check.
struct interrupted {};

using interrupt_check = void (*)();

// Installs the check (nullptr removes it). Call before any model runs. The
// check may be run by a thread that holds the host's lock or by one that gave
// it back (a wait below); it takes the lock itself for the look.
void set_interrupt_check(interrupt_check check);

// Runs the installed check, which throws `interrupted` to stop the work.
// Used by waits that may last long (a gate, a server slow to answer): these
// end wherever in a tree they are, except inside an `uninterruptible` scope.
void interruption_point();

// The same, in the work of `model`, only when `model` is the one the host's
// call on this thread is on (or when no call is registered). A model inside a
// composite does not stop midway: its siblings and the composite may have
// taken the record already, and stopping would leave the tree half changed.
// It finishes, and the request to stop reaches the caller when the call
// returns (the host raises it then).
void interruption_point(const Model* model);

// Whether interruption_point(model) may stop: a host check is installed, no
// `uninterruptible` scope is live, and
// `model` is the one the host's call on this thread is on (or no call is
// registered). Work that must set state aside to stop cleanly asks first.
bool interruptible(const Model* model);

// Registers `root` as the model of the host's call on this thread for the
// life of the scope (scopes nest: a call from inside another restores the
// outer root when it ends). A call from inside another (user Python code in a
// member calling a model of its own) starts interruptible, whatever the outer
// call holds, and gives back the outer call's state when it ends.
class interruptible_root {
public:
    explicit interruptible_root(const Model* root) noexcept;
    ~interruptible_root();
    interruptible_root(const interruptible_root&) = delete;
    interruptible_root& operator=(const interruptible_root&) = delete;

private:
    const Model* outer_;
    int outer_held_;
};

// Held by a composite from the moment its learn_one begins to change its
// tree (its own sums, rewards, detectors, or a child's learn_one) until it
// returns: while one lives on this thread, the interruption points below do
// nothing, so no wait inside a child (a remote server's reply) can stop the
// composite midway. A composite first gathers what it needs (its children's
// predictions) without holding one, so that Ctrl-C during those waits finds it
// as it was; once it holds one, the call finishes and the request to stop
// reaches the caller as the call returns. Scopes nest.
class uninterruptible {
public:
    uninterruptible() noexcept;
    ~uninterruptible();
    uninterruptible(const uninterruptible&) = delete;
    uninterruptible& operator=(const uninterruptible&) = delete;
};

// How often the waits below look for a request to stop.
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// Waits on `changed` until `done()` holds, as condition_variable::wait does
// with `lock`, but runs interruption_point() every kInterruptSlice with the
// mutex unlocked (the host's check may take the host's lock, which a thread
// that holds the mutex may be waiting for). When it throws, the mutex is
// locked again before the exception leaves, so that the caller can take back
// what it had announced (a count of waiters) and wake another waiter in its
// place; the caller lets go of it before it takes the host's lock back.
template <class Done>
void wait_interruptibly(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done) {
    while (!changed.wait_for(lock, kInterruptSlice, done)) {
        lock.unlock();
        try {
            interruption_point();
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    }
}

// Sleeps for `duration` (a pause between two tries), ended early by a request
// to stop: interruption_point() runs after every slice of at most
// kInterruptSlice.
void sleep_interruptibly(std::chrono::milliseconds duration);

}  // namespace ko
