#include "common/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ko {

namespace {
std::atomic<interrupt_check> installed{nullptr};
thread_local const Model* call_root = nullptr;
// Live `uninterruptible` scopes on this thread.
thread_local int held = 0;
}  // namespace

void set_interrupt_check(interrupt_check check) { installed.store(check, std::memory_order_release); }

void interruption_point() {
    if (held > 0) return;
    if (const interrupt_check check = installed.load(std::memory_order_acquire)) check();
}

void interruption_point(const Model* model) {
    if (call_root == nullptr || call_root == model) interruption_point();
}

bool interruptible(const Model* model) {
    return held == 0 && installed.load(std::memory_order_acquire) != nullptr &&
           (call_root == nullptr || call_root == model);
}

interruptible_root::interruptible_root(const Model* root) noexcept : outer_(call_root), outer_held_(held) {
    call_root = root;
    held = 0;
}
interruptible_root::~interruptible_root() {
    call_root = outer_;
    held = outer_held_;
}

uninterruptible::uninterruptible() noexcept { ++held; }
uninterruptible::~uninterruptible() { --held; }

void sleep_interruptibly(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptSlice, until - now));
        interruption_point();
    }
}

}  // namespace ko
