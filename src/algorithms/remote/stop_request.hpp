#pragma once

// A request to stop (Ctrl-C) seen from inside work that may not throw through
// its caller: a libcurl callback, the input of the JSON parser. The host's
// check runs at most every ko::kInterruptSlice (taking the interpreter lock
// for the look when it needs to); what it throws is kept, the work is told to
// end, and the caller throws it again once the work has returned.

#include <cxxabi.h>

#include <chrono>
#include <exception>

#include "common/interrupt.hpp"

namespace ko::remote {

class StopRequest {
public:
    // Whether the work should end now.
    bool seen() {
        if (thrown_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look_) return false;
        next_look_ = now + ko::kInterruptSlice;
        try {
            ko::interruption_point();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            thrown_ = std::current_exception();
        }
        return thrown_ != nullptr;
    }

    // Throws what the host's check threw, if it did.
    void rethrow() const {
        if (thrown_) std::rethrow_exception(thrown_);
    }

private:
    std::exception_ptr thrown_;
    std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::now() + ko::kInterruptSlice;
};

}  // namespace ko::remote
