#include "common/fork_generation.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace ko {

namespace {

std::atomic<std::uint64_t> generation{0};

void count_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the engine is loaded, before anything it makes can be
// inherited by a fork's child.
const bool counting = [] {
    if (pthread_atfork(nullptr, nullptr, &count_child) != 0)
        throw std::runtime_error("cannot register the fork handlers");
    return true;
}();

}  // namespace

std::uint64_t fork_generation() {
    (void)counting;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace ko
