/*
 * Decides how many engine threads to run: the number set in the environment, or 1 if unset or
 * empty, capped at the cores this process may use.
 */
#include "common/engine_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/kolvane_config.hpp"

namespace ko {

namespace {

constexpr const char* kVariable = "KOLVANE_ENGINE_THREADS";
constexpr int kMostThreads = 1024;

int wanted_threads() {
    const std::optional<std::string> text = environment_variable(kVariable);
    if (!text || text->empty()) return 1;
    const std::string_view value(*text);
    int threads = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
    // The whole text must be consumed, so "4x" and " 4" are refused.
    if (ec != std::errc() || end != value.data() + value.size() || threads < 1 || threads > kMostThreads)
        throw ConfigError(kVariable, "must be a whole number from 1 to " + std::to_string(kMostThreads) + ", got \"" +
                                         std::string(value) + "\"");
    return threads;
}

int usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? std::max(CPU_COUNT(&cores), 1) : 1;
}

}  // namespace

int engine_threads() {
    // Computed once, so later environment changes have no effect; if it throws, the next call
    // tries again.
    static const int threads = std::min(wanted_threads(), usable_cores());
    return threads;
}

}  // namespace ko
