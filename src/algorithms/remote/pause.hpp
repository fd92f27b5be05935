#pragma once

// The wait of a remote client between two attempts at its server, which can
// last many seconds. It is spent in short slices without the interpreter lock;
// between slices, with the lock held again as on entry, the host is asked
// whether to stop (Ctrl-C), and a stop ends the wait at once by throwing what
// the host's check throws. Nothing has changed in the model by then.

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/interrupt.hpp"
#include "python_host/unlocked_wait.hpp"

namespace ko::remote {

// How long a stop request may go unseen while a client waits.
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

// Waits `length` (at most 2^40 ms, some 35 years: longer waits are as good
// as endless).
inline void pause(std::chrono::milliseconds length) {
    using clock = std::chrono::steady_clock;
    length = std::min(length, std::chrono::milliseconds(std::chrono::milliseconds::rep{1} << 40));
    const clock::time_point end = clock::now() + length;
    for (;;) {
        ko::interruption_point();
        const clock::time_point now = clock::now();
        if (now >= end) return;
        ko::python::UnlockedWait unlocked;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, kStopCheckInterval));
    }
}

}  // namespace ko::remote
