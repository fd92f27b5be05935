#include "call_gate.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "bindings/stopped_reads.hpp"
#include "common/input_data.hpp"
#include "common/interrupt.hpp"
#include "common/library_steps.hpp"
#include "common/stopped_threads.hpp"
#include "python_host/record_reads.hpp"
#include "python_host/take_back.hpp"

namespace ko::bindings {

namespace {

// The gates of the models that a thread is inside or waiting for, keyed by
// the model's address, and of some models called before. A gate is busy only
// while a call holds or awaits it, and the model outlives that, since each
// of those calls holds a reference to it; a free gate whose model is gone
// serves whatever model takes its address next.
class Gates {
public:
    static constexpr std::size_t kKeptGates = 256;

    // Enters the gate of `model` for this thread, waiting while another
    // thread is inside. Throws std::runtime_error when this thread is inside
    // already, or when the thread inside is itself waiting, directly or down
    // a chain, for a model this thread is inside. Called with the
    // interpreter lock held, which it gives back while it waits.
    void enter(const Model* model) {
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex_);
            if (take_or_queue(model, self)) return;
        }
        // The interpreter lock is given back before the mutex is taken, and
        // taken back only once the mutex is let go of, also when the wait
        // throws: the scopes end in that order.
        const Unlocked unlocked;
        std::unique_lock lock(mutex_);
        Gate& gate = gates_.at(model);
        try {
            // Ctrl-C ends the wait (KeyboardInterrupt); the model is untouched.
            ko::wait_interruptibly(gate.free, lock, [&gate] { return gate.is_free(); });
        } catch (...) {
            --gate.waiting;
            waiting_.erase(self);
            // A leave may have woken this thread alone: another waiter goes instead.
            if (gate.is_free() && gate.waiting > 0) gate.free.notify_one();
            throw;
        }
        gate.owner = self;
        --gate.waiting;
        waiting_.erase(self);
    }

    void leave(const Model* model) noexcept {
        std::lock_guard lock(mutex_);
        const auto found = gates_.find(model);
        if (found == gates_.end()) return;  // a fork's child dropped it (see after_fork_in_child)
        Gate& gate = found->second;
        gate.owner = std::thread::id();
        if (gate.waiting > 0) {
            gate.free.notify_one();
            return;
        }
        // A free gate is kept for the model's next call (one per call would
        // cost an allocation); past kKeptGates of them, the free ones go.
        if (gates_.size() > kKeptGates)
            std::erase_if(gates_, [](const auto& entry) {
                return entry.second.owner == std::thread::id() && entry.second.waiting == 0;
            });
    }

    // Around a fork: the mutex is held across it, so that the child gets the
    // gates as one consistent picture.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }

    // In the child of a fork, which runs the forking thread alone: the gates
    // that thread is inside stay its own; every other gate is free, and
    // nobody waits. When another thread was inside a model or waiting, that
    // takes a new table, and the old one is left as it is, never destroyed:
    // a condition variable that threads of the parent wait on cannot be
    // destroyed in the child, where they never leave it. Otherwise (a fork
    // to start a program, say) the table stays.
    Gates* after_fork_in_child() {
        const std::thread::id self = std::this_thread::get_id();
        const bool others = !waiting_.empty() || std::any_of(gates_.begin(), gates_.end(), [self](const auto& entry) {
            return entry.second.waiting > 0 ||
                   (entry.second.owner != self && entry.second.owner != std::thread::id());
        });
        if (!others) {
            mutex_.unlock();
            return this;
        }
        auto* fresh = new Gates();
        for (const auto& [model, gate] : gates_)
            if (gate.owner == self) fresh->gates_[model].owner = self;
        return fresh;
    }

private:
    // The interpreter lock given back for the life of the scope.
    class Unlocked {
    public:
        Unlocked() : state_(PyEval_SaveThread()) {}
        ~Unlocked() { ko::python::take_back(state_); }
        Unlocked(const Unlocked&) = delete;
        Unlocked& operator=(const Unlocked&) = delete;

    private:
        PyThreadState* state_;
    };

    // With the mutex held: takes the free gate of `model` for `self` (true),
    // or counts `self` among its waiters (false). Throws as enter() says.
    bool take_or_queue(const Model* model, std::thread::id self) {
        Gate& gate = gates_[model];
        if (gate.is_free()) {
            gate.owner = self;
            return true;
        }
        if (gate.owner == self)
            throw std::runtime_error(
                "Model called from inside its own call on the same thread: a model runs one call at a time");
        std::thread::id holder = gate.owner;
        for (std::size_t step = 0; step <= waiting_.size(); ++step) {
            const auto awaited = waiting_.find(holder);
            if (awaited == waiting_.end()) break;
            holder = gates_.at(awaited->second).owner;
            if (holder == self)
                throw std::runtime_error(
                    "Model is inside a call on another thread that waits for a model this thread is inside: "
                    "the calls would wait for each other forever");
        }
        ++gate.waiting;
        waiting_[self] = model;
        return false;
    }

    struct Gate {
        std::thread::id owner;  // none while the gate is free
        int waiting = 0;        // threads waiting for it
        std::condition_variable free;

        // Free, or held by a thread stopped for good as the process ends
        // (common/stopped_threads.hpp), which left the model whole and never
        // leaves the gate: the program's exit-time code may still use it.
        bool is_free() const noexcept { return owner == std::thread::id() || ko::stopped_for_good(owner); }
    };

    std::mutex mutex_;
    std::unordered_map<const Model*, Gate> gates_;
    // The model each waiting thread waits for.
    std::unordered_map<std::thread::id, const Model*> waiting_;
};

// Never destroyed: a thread may still leave a gate while the process ends. A
// fork's child puts a new table in place (see Gates::after_fork_in_child).
Gates* all_gates = nullptr;

Gates& gates() {
    static const bool made = [] {
        all_gates = new Gates();
        return true;
    }();
    (void)made;
    return *all_gates;
}

// The thread that runs Python's signal handlers: the main thread, or in a
// fork's child the thread that forked.
std::atomic<unsigned long> signal_thread{0};

// How often the signal thread, with the interpreter lock given away, takes
// it for a look at the pending signals: a library's step looks between each
// two of its rounds, and the lock may be busy with another Python thread for
// a whole switch interval, which would then be paid at every round.
constexpr std::chrono::milliseconds kUnlockedLookEvery{50};

// When the signal thread last took the interpreter lock for a look, and how
// many times it has.
thread_local std::chrono::steady_clock::time_point last_unlocked_look{};
std::atomic<unsigned long long> unlocked_looks{0};

// Long native work checks between its steps whether to stop, and so do waits
// (at a gate, between two tries). A pending signal runs its Python handler
// now; when the handler raises (Ctrl-C's KeyboardInterrupt), the work stops
// there and the exception reaches the caller as raised. Only the thread that
// handles signals looks; one that gave the interpreter lock back takes it for
// the look at most every kUnlockedLookEvery, unless the interpreter is
// shutting down.
void check_signals() {
    if (!Py_IsInitialized()) return;
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw ko::interrupted{};
        return;
    }
    if (PyThread_get_thread_ident() != signal_thread.load(std::memory_order_relaxed) || _Py_IsFinalizing()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_unlocked_look < kUnlockedLookEvery) return;
    last_unlocked_look = now;
    unlocked_looks.fetch_add(1, std::memory_order_relaxed);
    const PyGILState_STATE state = PyGILState_Ensure();
    const int raised = PyErr_CheckSignals();
    PyGILState_Release(state);
    // The handler's exception stays set on this thread until it reaches Python.
    if (raised != 0) throw ko::interrupted{};
}

// A fork copies only the thread that called it. The gates and records that
// the other threads were inside or reading are let go of in the child, which
// would otherwise wait for them for ever.
void prepare_fork() { gates().before_fork(); }
void parent_after_fork() { gates().after_fork_in_parent(); }
void child_after_fork() {
    all_gates = gates().after_fork_in_child();
    ko::records::forget_other_threads_reads();
    ko::library_steps_after_fork_in_child();
    ko::stopped_threads_after_fork_in_child();
    signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

}  // namespace

model_call::model_call(const Model& model) : model_call(&model, nullptr) {}

model_call::model_call(const Model& a, const Model& b)
    : model_call(std::min(&a, &b, std::less<const Model*>()),
                 &a == &b ? nullptr : std::max(&a, &b, std::less<const Model*>())) {}

model_call::model_call(const Model* first, const Model* second) : first_(first) {
    gates().enter(first_);
    if (second) {
        try {
            gates().enter(second);
        } catch (...) {
            gates().leave(first_);
            throw;
        }
    }
    second_ = second;
}

model_call::~model_call() {
    if (second_) gates().leave(second_);
    gates().leave(first_);
}

unsigned long long signal_looks_taking_the_lock() noexcept {
    return unlocked_looks.load(std::memory_order_relaxed);
}

void install_call_gates() {
    signal_thread.store(
        pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>(),
        std::memory_order_relaxed);
    ko::set_interrupt_check(&check_signals);
    // As the program ends, before the interpreter is finalised and the
    // libraries' state destroyed, while daemon threads still run: no thread
    // but this one is left inside a library's step
    // (common/library_steps.hpp).
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] {
        pybind11::module_::import("atexit").attr("register")(
            pybind11::cpp_function([] { ko::close_library_steps(); }));
        // The records that threads stopped for good were reading may be
        // changed again: pellary ends their reads before it refuses a change.
        offer_forget_stopped_reads(&ko::records::forget_stopped_threads_reads);
    });
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        if (pthread_atfork(&prepare_fork, &parent_after_fork, &child_after_fork) != 0)
            throw std::runtime_error("cannot register the fork handlers");
    });
}

}  // namespace ko::bindings
