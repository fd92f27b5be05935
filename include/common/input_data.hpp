#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ko::records {

// Which model calls are reading a record right now. A model only reads the
// record it is given, so while any call holds one, Python may not change it:
// not from another thread, and not from user code inside the call, except for
// the user code of a Python-hosted model at the root of the call (the one
// model the caller handed the record to), and then only while no call on
// another thread reads the record too (one that waits for a server, say,
// reads it without the interpreter lock, at any moment). A record that a
// composite made for the models below it (a preprocessor's output, a
// relabelled copy) is never the caller's: its siblings may read it after any
// of them, so user code may not change it at all (lend_to_members). The
// bridge to the interpreter keeps it, with the interpreter lock held
// (python_host/record_reads.hpp); the record only carries it, so that both
// extension modules see it. Not part of the record's value: it is neither
// stored nor compared, a copy starts empty and an assignment keeps the
// target's own.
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

}  // namespace ko::records

// One record as it travels through a model tree. Both extension modules share
// this layout and pass records to each other by reference.
struct input_data {
    std::vector<float> numeric;
    std::vector<int64_t> categ;
    std::vector<std::string> text;
    std::vector<std::string> images;  // encoded image file bytes
    int32_t time_tick = 0;
    float label = 0.0f;
    std::string key;
    // Which model calls read the record now (above). Not part of the
    // record's value.
    mutable ko::records::calls_reading reading;
};

// A copy of `record` with `numeric` in place of its numeric values, which are
// not copied. Lists every field: a field added above is added here too.
inline input_data with_numeric(const input_data& record, std::vector<float> numeric) {
    input_data copy;
    copy.numeric = std::move(numeric);
    copy.categ = record.categ;
    copy.text = record.text;
    copy.images = record.images;
    copy.time_tick = record.time_tick;
    copy.label = record.label;
    copy.key = record.key;
    return copy;
}

// Marks `copy`, a record a composite made from its own record for the models
// below it, as read-only to their user code for the rest of its life. The
// composite itself still writes it (a relabelling, the next lags).
inline void lend_to_members(const input_data& copy) { copy.reading.lent = true; }
