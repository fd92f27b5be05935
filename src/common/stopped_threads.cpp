#include "common/stopped_threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

namespace ko {

namespace {

struct Stopped {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

// Never destroyed: a thread stops while the process ends. A fork's child puts
// a fresh one in place (its mutex may have been held by a thread it does not
// have), leaving the parent's as it is.
std::atomic<Stopped*> registry{nullptr};
std::atomic<bool> any{false};

Stopped& stopped() {
    Stopped* current = registry.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* made = new Stopped();
    if (registry.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *current;
}

}  // namespace

void stop_for_good(void (*then)() noexcept) noexcept {
    {
        Stopped& s = stopped();
        const std::lock_guard lock(s.mutex);
        try {
            s.threads.push_back(std::this_thread::get_id());
        } catch (const std::bad_alloc&) {
            // Not recorded: what this thread holds stays held.
        }
        any.store(true, std::memory_order_release);
    }
    if (then != nullptr) then();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool any_stopped_for_good() noexcept { return any.load(std::memory_order_acquire); }

bool stopped_for_good(std::thread::id thread) noexcept {
    if (!any_stopped_for_good() || thread == std::thread::id()) return false;
    Stopped& s = stopped();
    const std::lock_guard lock(s.mutex);
    return std::find(s.threads.begin(), s.threads.end(), thread) != s.threads.end();
}

void stopped_threads_after_fork_in_child() noexcept {
    if (!any.load()) return;
    registry.store(nullptr, std::memory_order_release);
    any.store(false);
}

}  // namespace ko
