#include "common/interrupt.hpp"

#include "common/library_steps.hpp"
#include "common/model.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ko {

namespace {
std::atomic<interrupt_check> installed{nullptr};
// Live `uninterruptible` scopes on this thread.
thread_local int held = 0;
// Live `copying_aside` scopes, and composites' copies to go back to, on this thread.
thread_local int copying = 0;
thread_local int aside = 0;
}  // namespace

void set_interrupt_check(interrupt_check check) { installed.store(check, std::memory_order_release); }

void interruption_point() {
    // A thread inside a library's step stops here for good once the process
    // ends, also where nothing may stop it midway: it never returns.
    library_step_point();
    if (held > 0) return;
    if (const interrupt_check check = installed.load(std::memory_order_acquire)) check();
}

bool interruptible() { return held == 0 && installed.load(std::memory_order_acquire) != nullptr; }

interruptible_root::interruptible_root(const Model*) noexcept : outer_held_(held), outer_aside_(aside) {
    held = 0;
    aside = 0;
}
interruptible_root::~interruptible_root() {
    held = outer_held_;
    aside = outer_aside_;
}

uninterruptible::uninterruptible() noexcept { ++held; }
uninterruptible::~uninterruptible() { --held; }

copying_aside::copying_aside() noexcept { ++copying; }
copying_aside::~copying_aside() { --copying; }
bool is_copying_aside() noexcept { return copying > 0; }

int& detail::copies_aside() noexcept { return aside; }

void detail::drop_later(std::unique_ptr<Model> dropped) noexcept {
    try {
        std::thread([state = std::move(dropped)]() mutable { state.reset(); }).detach();
    } catch (...) {
        // No thread: `dropped` (still here when the thread could not start) goes now.
    }
}

void sleep_interruptibly(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptSlice, until - now));
        interruption_point();
    }
}

}  // namespace ko
