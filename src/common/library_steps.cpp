#include "common/library_steps.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ko {

std::atomic<bool> detail::library_steps_closing{false};

namespace {

// Threads inside a step, and whether the steps are closed. A step counts
// itself in and then looks at the close; the close sets itself and then
// looks at the count: with both in one total order, either the step sees
// the close or the close sees the step.
std::atomic<int> inside{0};
std::atomic<bool>& closed = detail::library_steps_closing;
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

void count_out() noexcept {
    if (inside.fetch_sub(1) == 1 && closed.load()) {
        Left& l = left();
        const std::lock_guard lock(l.mutex);
        l.all.notify_all();
    }
}

[[noreturn]] void stop_for_good() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

library_step::library_step() noexcept {
    if (depth++ > 0) return;
    inside.fetch_add(1);
    if (closed.load()) {
        count_out();
        stop_for_good();
    }
}

library_step::~library_step() {
    if (--depth > 0) return;
    count_out();
}

void detail::stop_if_inside_step() noexcept {
    if (depth == 0) return;
    count_out();
    stop_for_good();
}

void close_library_steps() noexcept {
    if (closed.exchange(true)) return;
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
