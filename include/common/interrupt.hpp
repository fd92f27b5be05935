#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Stopping long native work on request (Ctrl-C). The host that runs the
// engine (the Python binding) installs a check that throws `interrupted` when
// its user asked to stop; waits and loops that can run for long (a server's
// reply, the pause between two tries, training a booster, generating tokens,
// a composite's many children) call interruption_point() between steps. Without
// a host check it does nothing.
//
// The rule every model keeps: after an exception leaves a call (`interrupted`,
// an error of user code or of a server), the model is exactly as before the
// call or exactly as a finished call could have left it, never in between. A
// leaf stops only where that holds (a booster between two rounds, its new
// state built aside). A composite (a model over children) runs the part of its
// learn that changes its tree through change_whole() below: when a call inside
// its tree may stop midway, it first copies itself aside and on any exception
// puts the copy back before the exception goes on; otherwise it holds an
// `uninterruptible` scope, so that nothing inside it stops. So Ctrl-C ends a
// call within about a second wherever it waits or works, and the whole tree is
// as before the call.
#include <memory>
#include <type_traits>
#include <utility>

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

// Runs the installed check, which throws `interrupted` to stop the work,
// unless an `uninterruptible` scope is live on this thread.
void interruption_point();

// The same, in the work of `model` (the stop is the model's to make whole).
inline void interruption_point(const Model*) { interruption_point(); }

// Whether interruption_point() may stop now: a host check is installed and no
// `uninterruptible` scope is live. Work that must set state aside to stop
// cleanly asks first.
bool interruptible();
inline bool interruptible(const Model*) { return interruptible(); }

// Registers the start of a host's call on this thread for the life of the
// scope. A call from inside another (user Python code in a member calling a
// model of its own) starts interruptible and with no composite's copy around
// it, whatever the outer call holds, and gives back the outer call's state
// when it ends.
class interruptible_root {
public:
    explicit interruptible_root(const Model* root) noexcept;
    ~interruptible_root();
    interruptible_root(const interruptible_root&) = delete;
    interruptible_root& operator=(const interruptible_root&) = delete;

private:
    int outer_held_;
    int outer_aside_;
};

// While one lives on this thread, the interruption points do nothing: held
// by a composite that changes its tree without a copy to go back to (nothing
// inside it may stop midway), so that the call finishes. Scopes nest.
class uninterruptible {
public:
    uninterruptible() noexcept;
    ~uninterruptible();
    uninterruptible(const uninterruptible&) = delete;
    uninterruptible& operator=(const uninterruptible&) = delete;
};

// Live while a composite copies itself aside: a member that runs user code is
// then copied as a second handle on the same user object, which is not the
// engine's to copy (its own changes stay as the user code left them), and the
// copy looks for a request to stop between two children (ko::Owned), which
// leaves the composite untouched.
class copying_aside {
public:
    copying_aside() noexcept;
    ~copying_aside();
    copying_aside(const copying_aside&) = delete;
    copying_aside& operator=(const copying_aside&) = delete;
};
bool is_copying_aside() noexcept;

namespace detail {
// The composites' copies to go back to that are live on this thread.
int& copies_aside() noexcept;
// Frees `dropped` (the state a stopped composite let go of: as large as the
// tree) on a thread of its own, so that the stop reaches the caller at once;
// here, when no thread can be started.
void drop_later(std::unique_ptr<Model> dropped) noexcept;
}  // namespace detail

// Runs `change`, the part of a composite's learn that changes its tree (its
// own sums, rewards or detectors, its children's learns), so that the
// composite `self` comes out of it whole:
//   - when a call inside its tree may stop midway (self.can_stop_midway():
//     a child that waits for a server, runs user code or works long, or a
//     long step of its own), `self` is copied aside first (its defaulted
//     copy, through its members: deep, and costing what the tree holds); on
//     any exception the copy is moved back in place and the exception goes
//     on, so the interruption points inside may stop;
//   - otherwise `change` runs inside an `uninterruptible` scope and finishes
//     (the fast path, which copies nothing: its call is short).
// A composite inside another that has copied itself aside copies nothing: the
// outer copy covers it.
// The same with the composite's own answer to whether this call may stop
// midway (a step of its own that is long for this record alone).
template <class Composite, class Change>
void change_whole(Composite& self, bool may_stop, Change&& change) {
    // Putting the copy back moves it in: it never fails and copies nothing.
    static_assert(std::is_nothrow_move_assignable_v<Composite>, "a composite moves its members");
    if (detail::copies_aside() > 0) {
        change();
        return;
    }
    if (!may_stop) {
        const uninterruptible finish;
        change();
        return;
    }
    std::unique_ptr<Composite> aside;
    {
        const copying_aside copying;
        aside = std::make_unique<Composite>(self);
    }
    // What the call had changed goes here when the copy is put back.
    auto dropped = std::make_unique<Composite>();
    ++detail::copies_aside();
    try {
        change();
    } catch (...) {
        --detail::copies_aside();
        *dropped = std::move(self);
        self = std::move(*aside);
        detail::drop_later(std::move(dropped));
        throw;
    }
    --detail::copies_aside();
}

template <class Composite, class Change>
void change_whole(Composite& self, Change&& change) {
    if (detail::copies_aside() > 0) {
        change();
        return;
    }
    change_whole(self, self.can_stop_midway(), std::forward<Change>(change));
}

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
