#include "common/interrupt.hpp"

#include <atomic>

namespace ko {

namespace {
std::atomic<interrupt_check> installed{nullptr};
}  // namespace

void set_interrupt_check(interrupt_check check) { installed.store(check, std::memory_order_release); }

void interruption_point() {
    if (const interrupt_check check = installed.load(std::memory_order_acquire)) check();
}

}  // namespace ko
