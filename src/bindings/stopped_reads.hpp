#pragma once

// The reads of records by threads stopped for good as the process ends
// (common/stopped_threads.hpp) never end by themselves: tarvel, which keeps
// the reads, offers the function that ends them, and pellary calls it before
// it refuses to change a record being read, so that the program's exit-time
// code may change a record such a thread was reading. The two modules meet
// through the binding library's data shared between modules.

#include <pybind11/pybind11.h>

namespace ko::bindings {

inline constexpr char kStoppedReads[] = "kolvane.forget_stopped_reads";

struct stopped_reads {
    void (*forget)() noexcept;
};

// tarvel, once: offers `forget`, called with the interpreter lock held.
inline void offer_forget_stopped_reads(void (*forget)() noexcept) {
    static stopped_reads offered{forget};
    pybind11::set_shared_data(kStoppedReads, &offered);
}

// With the interpreter lock held: ends the reads of the threads stopped for
// good, when tarvel is loaded.
inline void forget_stopped_reads() {
    if (void* found = pybind11::get_shared_data(kStoppedReads)) static_cast<stopped_reads*>(found)->forget();
}

}  // namespace ko::bindings
