#include "common/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ko {

namespace {
std::atomic<interrupt_check> installed{nullptr};
thread_local const Model* call_root = nullptr;
}  // namespace

void set_interrupt_check(interrupt_check check) { installed.store(check, std::memory_order_release); }

void interruption_point() {
    if (const interrupt_check check = installed.load(std::memory_order_acquire)) check();
}

void interruption_point(const Model* model) {
    if (call_root == nullptr || call_root == model) interruption_point();
}

bool interruptible(const Model* model) {
    return installed.load(std::memory_order_acquire) != nullptr && (call_root == nullptr || call_root == model);
}

interruptible_root::interruptible_root(const Model* root) noexcept : outer_(call_root) { call_root = root; }
interruptible_root::~interruptible_root() { call_root = outer_; }

void sleep_interruptibly(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptSlice, until - now));
        interruption_point();
    }
}

}  // namespace ko
