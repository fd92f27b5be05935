#pragma once

// The ledger of the model calls reading each record (ko::records::calls_reading,
// which the record carries), kept by the bindings and the Python-hosted models
// with the interpreter lock held (which guards it): while a call reads a
// record, Python may not change it. Plain C++: a build without an embedded
// interpreter keeps it too (the bindings need it).

#include <thread>

#include "common/input_data.hpp"

namespace ko::records {

// One call of `model` reading `record`, for the life of the scope (see
// calls_reading). Only the bindings use it, with the interpreter lock held.
// The calls in progress are kept in one list, so that the child of a fork
// can end those of the threads it does not have (forget_other_threads_reads).
class record_reading {
public:
    record_reading(const input_data& record, const void* model);
    ~record_reading();
    record_reading(const record_reading&) = delete;
    record_reading& operator=(const record_reading&) = delete;

private:
    template <class Gone>
    friend void forget_reads_of(Gone gone) noexcept;

    calls_reading& reading_;
    std::thread::id thread_;
    record_reading* previous_ = nullptr;
    record_reading* next_ = nullptr;
};

// In the child of a fork, with no other thread running: the reads of the
// threads that did not come along end, so each record they read can be
// changed again once the forking thread's own calls on it (if any) return.
void forget_other_threads_reads() noexcept;

// With the interpreter lock held: the reads of the threads stopped for good
// as the process ends (common/stopped_threads.hpp) end, so that the program's
// exit-time code may change the records they were reading.
void forget_stopped_threads_reads() noexcept;

// User code of the Python-hosted `model` reading `record` for the life of the
// scope: it may change the record only when `model` is the root of the call.
class user_code_reading {
public:
    user_code_reading(const input_data& record, const void* model);
    ~user_code_reading();
    user_code_reading(const user_code_reading&) = delete;
    user_code_reading& operator=(const user_code_reading&) = delete;

private:
    record_reading reading_;
    calls_reading& state_;
    bool was_;
};

}  // namespace ko::records
