#pragma once

// Header of the sources that call into a library running OpenMP loops
// (libtorch, XGBoost); their target links the OpenMP runtime.

#include <omp.h>

#include "common/fork_generation.hpp"

namespace ko {

// The OpenMP thread count of the calling thread for the length of one call
// into such a library; the thread's own count comes back at the end, so that
// the caller's code on that thread (torch's Python module shares the
// runtime) keeps its setting. The count is the thread's alone: other threads
// are not touched.
//
// In the child of a fork the count is 1, whatever is asked: the runtime's
// pool threads of the parent do not exist there, and a loop run on more than
// one thread would wait for them for ever.
class OpenMPThreads {
public:
    explicit OpenMPThreads(int threads) : before_(omp_get_max_threads()) {
        const int count = fork_generation() == 0 ? threads : 1;
        if (count != before_) omp_set_num_threads(count);
    }
    ~OpenMPThreads() {
        if (omp_get_max_threads() != before_) omp_set_num_threads(before_);
    }
    OpenMPThreads(const OpenMPThreads&) = delete;
    OpenMPThreads& operator=(const OpenMPThreads&) = delete;

private:
    int before_;
};

}  // namespace ko
