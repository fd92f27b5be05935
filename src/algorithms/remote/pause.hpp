#pragma once

// The wait of a remote client between two attempts at its server, which can
// last many seconds. It is spent without the interpreter lock and ends early
// on a request to stop (Ctrl-C), by throwing what the host's check throws.
// Nothing has changed in the model by then.

#include <algorithm>
#include <chrono>

#include "common/interrupt.hpp"
#include "python_host/unlocked_wait.hpp"

namespace ko::remote {

// Waits `length` (at most 2^40 ms, some 35 years: longer waits are as good
// as endless, and the clock's arithmetic stays in range).
inline void pause(std::chrono::milliseconds length) {
    length = std::min(length, std::chrono::milliseconds(std::chrono::milliseconds::rep{1} << 40));
    ko::python::UnlockedWait unlocked;
    ko::sleep_interruptibly(length);
}

}  // namespace ko::remote
