#include "common/interrupt.hpp"

#include "common/library_steps.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace ko {

namespace {
std::atomic<interrupt_check> installed{nullptr};
}  // namespace

void set_interrupt_check(interrupt_check check) { installed.store(check, std::memory_order_release); }

void interruption_point() {
    // A thread inside a library's step stops here for good once the process
    // ends: it never returns.
    library_step_point();
    if (const interrupt_check check = installed.load(std::memory_order_acquire)) check();
}

bool interruptible() { return installed.load(std::memory_order_acquire) != nullptr; }

void sleep_interruptibly(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptSlice, until - now));
        interruption_point();
    }
}

}  // namespace ko
