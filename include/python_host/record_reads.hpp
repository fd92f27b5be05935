#pragma once

// The ledger of the model calls reading each record, kept by the bindings and
// the Python-hosted models with the interpreter lock held (which guards it):
// while a call reads a record, Python may not change it. Plain C++: a build
// without an embedded interpreter keeps it too (the bindings need it).

#include <cstdint>
#include <thread>

struct input_data;

// Which model calls are reading a record right now. A model only reads the
// record it is given, so while any call holds one, Python may not change it:
// not from another thread, and not from user code inside the call, except for
// the user code of a Python-hosted model at the root of the call (the one
// model the caller handed the record to), and then only while no call on
// another thread reads the record too (one that waits for a server, say,
// reads it without the interpreter lock, at any moment). A record
// that a composite made for the models below it (a preprocessor's output, a
// relabelled copy) is never the caller's: its siblings may read it after any
// of them, so user code may not change it at all (lend_to_members). The
// bindings keep this with the interpreter lock held. Not part of the record's
// value: it is neither stored nor compared, a copy starts empty and an
// assignment keeps the target's own.
struct calls_reading {
    calls_reading() = default;
    calls_reading(const calls_reading&) {}
    calls_reading& operator=(const calls_reading&) { return *this; }

    int32_t count = 0;
    // The model the outermost call was made on, and its thread.
    const void* root = nullptr;
    std::thread::id thread;
    // The reads among `count` made on that thread.
    int32_t root_thread_count = 0;
    // True while the root's own user code runs.
    bool root_user_code = false;
    // True for a record a composite made for the models below it.
    bool lent = false;

    // Whether the record may be changed now, by code on this thread.
    bool may_change() const {
        return !lent && (count == 0 || (root_user_code && thread == std::this_thread::get_id() &&
                                        count == root_thread_count));
    }
};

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
    friend void forget_other_threads_reads() noexcept;

    calls_reading& reading_;
    std::thread::id thread_;
    record_reading* previous_ = nullptr;
    record_reading* next_ = nullptr;
};

// In the child of a fork, with no other thread running: the reads of the
// threads that did not come along end, so each record they read can be
// changed again once the forking thread's own calls on it (if any) return.
void forget_other_threads_reads() noexcept;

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
