#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Stopping long native work on request (Ctrl-C). The host that runs the
// engine (the Python binding) installs a check that throws `interrupted` when
// its user asked to stop; waits and loops that can run for long (a server's
// reply, the pause between two tries, training a booster, generating tokens,
// a composite's members, a sampler's repeats) call interruption_point()
// between steps. Without a host check it does nothing.
//
// The rule every model keeps (the per-member rule): after an exception leaves
// a call (`interrupted`, an error of user code or of a server), each model of
// the tree that is not a composite is exactly as before its own call or
// exactly as after it, never in between; a leaf stops only where that holds (a
// booster between two rounds, its new state built aside; the wide split check
// of a Hoeffding tree with the record's counts set aside). A composite calls
// its members one after another and updates what it keeps about a member's
// call (a weight, a reward, a count, a detector) right after that call
// returns, with nothing that can throw in between: a stopped call leaves it as
// after the steps that finished and as before for the rest, a prefix of the
// call. So an interruption point may sit wherever the model doing the work is
// whole (between two members, two repeats, two rounds), and nothing is copied
// to be put back.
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
// Cheap on the ordinary path: with the host's lock held, one look at a flag.
void interruption_point();

// The same, in the work of `model` (the stop is the model's to make whole).
inline void interruption_point(const Model*) { interruption_point(); }

// Whether interruption_point() may stop: a host check is installed. Work that
// must set state aside to stop cleanly asks first.
bool interruptible();
inline bool interruptible(const Model*) { return interruptible(); }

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
