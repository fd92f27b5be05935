/*
 * Keeps count of the calls reading each record, in the state the record itself carries, and links
 * those calls in one list across all records. Scope objects add and remove themselves as calls
 * begin and end. The list exists for threads that will never run their destructors: after a fork,
 * or once threads are stopped for good, their reads are found there and taken off the records'
 * counts.
 */
#include "python_host/record_reads.hpp"

#include "common/stopped_threads.hpp"

namespace ko::records {

namespace {

// The calls reading a record now, newest first. Changed only with the
// interpreter lock held (see record_reading), or in a fork's child.
record_reading* newest_read = nullptr;

}  // namespace

record_reading::record_reading(const input_data& record, const void* model)
    : reading_(record.reading), thread_(std::this_thread::get_id()), next_(newest_read) {
    // The first read names the root model and thread, which stay until the last read ends. If
    // thread A reads twice, nested, and B once, count is 3 and root_thread_count 2.
    if (reading_.count++ == 0) {
        reading_.root = model;
        reading_.thread = thread_;
    }
    if (thread_ == reading_.thread) ++reading_.root_thread_count;
    if (next_) next_->previous_ = this;
    newest_read = this;
}

record_reading::~record_reading() {
    if (previous_)
        previous_->next_ = next_;
    else if (newest_read == this)
        newest_read = next_;
    if (next_) next_->previous_ = previous_;
    // Compared before the thread is cleared below, or the root thread's last read would not be
    // counted off.
    if (thread_ == reading_.thread) --reading_.root_thread_count;
    if (--reading_.count > 0) return;
    reading_.root = nullptr;
    reading_.thread = {};
    reading_.root_user_code = false;
}

// Ends the reads of the threads for which `gone(thread)` holds, which never
// end them by themselves.
template <class Gone>
void forget_reads_of(Gone gone) noexcept {
    record_reading* kept = nullptr;  // the others, oldest first
    for (record_reading* read = newest_read; read != nullptr;) {
        record_reading* const next = read->next_;
        if (!gone(read->thread_)) {
            read->next_ = kept;
            kept = read;
        } else {
            calls_reading& state = read->reading_;
            if (read->thread_ == state.thread) --state.root_thread_count;
            // The user code flag belongs to the root thread, so it falls with that thread even
            // while other threads' reads keep the count above 0; root and thread stay until the
            // count is 0.
            if (--state.count == 0 || gone(state.thread)) {
                state.root_user_code = false;
                if (state.count == 0) {
                    state.root = nullptr;
                    state.thread = {};
                }
            }
        }
        read = next;
    }
    // Relink the kept reads, newest first again.
    newest_read = nullptr;
    // The first pass reversed the order, so this one restores it: from C, B, A with B gone, kept
    // is A, C and the list ends as C, A.
    for (record_reading* read = kept; read != nullptr;) {
        record_reading* const next = read->next_;
        read->previous_ = nullptr;
        read->next_ = newest_read;
        if (newest_read) newest_read->previous_ = read;
        newest_read = read;
        read = next;
    }
}

void forget_other_threads_reads() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    forget_reads_of([self](std::thread::id thread) { return thread != self; });
}

void forget_stopped_threads_reads() noexcept {
    if (!ko::any_stopped_for_good()) return;
    forget_reads_of([](std::thread::id thread) { return ko::stopped_for_good(thread); });
}

user_code_reading::user_code_reading(const input_data& record, const void* model)
    : reading_(record, model), state_(record.reading), was_(state_.root_user_code) {
    // Set only for the root model on the root thread; a model nested inside it turns the flag off
    // until its own scope ends.
    state_.root_user_code = state_.root == model && state_.thread == std::this_thread::get_id();
}

// Runs before reading_ is destroyed, so if this was the last read, its destructor still clears the
// flag afterwards.
user_code_reading::~user_code_reading() { state_.root_user_code = was_; }

}  // namespace ko::records
