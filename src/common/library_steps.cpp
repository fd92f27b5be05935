#include "common/library_steps.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/stopped_threads.hpp"

namespace ko {

std::atomic<bool> detail::library_steps_closing{false};

namespace {

// Threads inside a step, and whether the steps are closed. A step counts
// itself in and then looks at the close; the close sets itself and then
// looks at the count: with both in one total order, either the step sees
// the close or the close sees the step.
std::atomic<int> inside{0};
std::atomic<bool>& closed = detail::library_steps_closing;
// The thread that closed the steps, set once, before they are closed.
std::atomic<std::thread::id> closer{};
// Steps of this thread that are live (only the outermost one counts).
thread_local int depth = 0;

// Wakes the close when the last thread leaves. Never destroyed: a thread may
// leave while the process ends.
struct Left {
    std::mutex mutex;
    std::condition_variable all;
};
Left& left() {
    static Left* const made = new Left();
    return *made;
}

// Whether the steps are closed for the calling thread: they never are for
// the thread that closed them.
bool closed_here() noexcept { return closed.load() && closer.load() != std::this_thread::get_id(); }

void count_out() noexcept {
    if (inside.fetch_sub(1) == 1 && closed.load()) {
        Left& l = left();
        const std::lock_guard lock(l.mutex);
        l.all.notify_all();
    }
}

}  // namespace

library_step::library_step() noexcept {
    if (depth++ > 0) return;
    inside.fetch_add(1);
    // Counted out once it is known as stopped (stopped_threads.hpp).
    if (closed_here()) stop_for_good(&count_out);
}

library_step::~library_step() {
    if (--depth > 0) return;
    count_out();
}

void detail::stop_if_inside_step() noexcept {
    if (depth == 0 || !closed_here()) return;
    stop_for_good(&count_out);
}

void close_library_steps() noexcept {
    std::thread::id none{};
    if (!closer.compare_exchange_strong(none, std::this_thread::get_id())) return;
    closed.store(true);
    Left& l = left();
    std::unique_lock lock(l.mutex);
    // The slices only guard against a wake-up lost between a leave's count
    // and its notification.
    // A close from inside a step of its own waits for the others only.
    const int own = depth > 0 ? 1 : 0;
    while (inside.load() != own) l.all.wait_for(lock, std::chrono::milliseconds(10));
}

void library_steps_after_fork_in_child() noexcept { inside.store(depth > 0 ? 1 : 0); }

bool library_steps_closed() noexcept { return closed.load(); }

}  // namespace ko
