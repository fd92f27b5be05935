/*
 * Watches a stream of numbers for a change in its mean, over a window whose length adapts. The
 * window is a histogram: row r holds buckets that each sum up 2^r values, higher rows being older
 * and, within a row, lower indexes being older. An update adds its value to row 0, merges overfull
 * rows upwards, then on clock ticks compares the older and newer parts and drops old buckets while
 * their means differ too much. width, total and variance (a sum of squared deviations, not divided
 * by width) describe the whole window, so they must change together with the buckets.
 */
#include "common/drift/adwin.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "int_math.hpp"

using drift_detail::to_int32;
using drift_detail::wrap_add;
using drift_detail::wrap_sub;

// The arrays have one slot more than max_size because a row overfills by one before
// compress_buckets merges its two oldest buckets.
Bucket::Bucket(int max_size_)
    : max_size(max_size_),
      totals(static_cast<size_t>(max_size_) + 1, 0.0f),
      variances(static_cast<size_t>(max_size_) + 1, 0.0f) {}

// There is no bounds check: the caller must compress the row once count reaches max_size + 1.
void Bucket::insert_data(float total, float variance) {
    totals[count] = total;
    variances[count] = variance;
    ++count;
}

// Drops the n oldest entries by shifting the rest to the front and zeroing the freed tail, so
// index 0 stays the oldest. n must not exceed count.
void Bucket::compress(int n) {
    std::copy(totals.begin() + n, totals.end(), totals.begin());
    std::copy(variances.begin() + n, variances.end(), variances.begin());
    std::fill(totals.end() - n, totals.end(), 0.0f);
    std::fill(variances.end() - n, variances.end(), 0.0f);
    count -= n;
}

void Bucket::clear_at(int i) {
    totals[i] = 0.0f;
    variances[i] = 0.0f;
}

namespace {

// clock is the divisor of a modulo in detect_change and max_buckets sizes each row's arrays, so
// both are checked before either is used.
void check_settings(int clock, int max_buckets) {
    if (clock < 1) throw std::invalid_argument("ADWIN clock must be at least 1");
    if (max_buckets < 1 || max_buckets > ADWIN::kMaxBuckets)
        throw std::invalid_argument("ADWIN max_buckets must be between 1 and " +
                                    std::to_string(ADWIN::kMaxBuckets));
}

}  // namespace

ADWIN::ADWIN(float delta_, int clock_, int max_buckets_, int min_window_length_, int grace_period_)
    : delta(delta_),
      clock(clock_),
      max_buckets(max_buckets_),
      min_window_length(min_window_length_),
      grace_period(grace_period_) {
    check_settings(clock, max_buckets);
    reset();
}

// Checks the loaded settings before a row is sized from them, and reports bad ones as a
// runtime_error where the constructor throws invalid_argument. The histogram restarts as one empty
// row.
void ADWIN::persist_loaded() {
    try {
        check_settings(clock, max_buckets);
    } catch (std::invalid_argument const& e) {
        throw std::runtime_error(std::string("invalid ADWIN state: ") + e.what());
    }
    bucket_rows.clear();
    bucket_rows.emplace_back(max_buckets);
}

float ADWIN::estimation() const { return width == 0 ? 0.0f : total / static_cast<float>(width); }

bool ADWIN::operator==(BaseDrift const& other) const {
    auto const* o = dynamic_cast<ADWIN const*>(&other);
    return o != nullptr && delta == o->delta && clock == o->clock && max_buckets == o->max_buckets &&
           min_window_length == o->min_window_length && grace_period == o->grace_period &&
           tick == o->tick && total_width == o->total_width;
}

void ADWIN::update(float x) {
    // A detection drops the whole window, not only the part before the cut.
    if (change_detected) reset();
    insert_element(x, 0.0f);
    change_detected = detect_change();
}

void ADWIN::reset() {
    change_detected = false;
    n_detections = 0;
    total = 0.0f;
    variance = 0.0f;
    width = 0;
    n_buckets = 0;
    tick = 0;
    total_width = 0;
    max_n_buckets = 0;
    bucket_rows.clear();
    // insert_element writes to the front row, so row 0 has to exist even in an empty window.
    bucket_rows.emplace_back(max_buckets);
}

int32_t ADWIN::calculate_bucket_size(int row) {
    // Rows beyond 30 would need a window of over 2^31 values.
    return row >= 0 && row < 31 ? int32_t{1} << row : std::numeric_limits<int32_t>::max();
}

void ADWIN::insert_element(float value, float var) {
    bucket_rows.front().insert_data(value, var);
    n_buckets = wrap_add(n_buckets, 1);
    if (n_buckets > max_n_buckets) max_n_buckets = n_buckets;

    width = wrap_add(width, 1);
    float increment = 0.0f;
    if (width > 1) {
        float const diff = value - total / static_cast<float>(width - 1);
        // Adds the new value's share of the squared deviations, using the mean before the insert.
        // With 1 and 3 in the window (variance 2), a 5 gives diff 3 and 2 * 9 / 3 = 6, so variance
        // becomes 8.
        increment = static_cast<float>(static_cast<double>(width - 1) * (static_cast<double>(diff) * diff) /
                                       static_cast<double>(width));
    }
    variance += increment;
    total += value;
    compress_buckets();
}

// Works from row 0 upwards, since a merge can overfill the next row in turn; the first row that is
// not overfull ends the cascade.
void ADWIN::compress_buckets() {
    for (size_t i = 0; i < bucket_rows.size(); ++i) {
        if (bucket_rows[i].count != max_buckets + 1) break;
        if (i + 1 == bucket_rows.size()) bucket_rows.emplace_back(max_buckets);

        // Taken only after the possible emplace_back above, so growing bucket_rows cannot leave
        // the reference dangling.
        Bucket& row = bucket_rows[i];
        float const b = std::ldexp(1.0f, static_cast<int>(i));
        float const t1 = row.totals[0], t2 = row.totals[1];
        float const v1 = row.variances[0], v2 = row.variances[1];
        float const d = t1 / b - t2 / b;
        // The merged variance adds the spread between the two means. Values 1 and 3 from row 0
        // give d = -2 and 0 + 0 + 1 * 4 / 2 = 2, with a total of 4.
        bucket_rows[i + 1].insert_data(t1 + t2, v1 + v2 + b * b * (d * d) / (b + b));
        n_buckets = wrap_add(n_buckets, 1);  // the merge adds one; the merged two are not subtracted
        row.compress(2);

        if (bucket_rows[i + 1].count <= max_buckets) break;
    }
}

bool ADWIN::detect_change() {
    tick = wrap_add(tick, 1);
    bool change = false;

    // The scan is costly, so it runs on every clock-th tick only, and not before the window has
    // outgrown the grace period.
    if (tick % clock == 0 && width > grace_period) {
        bool rescan = true;
        while (rescan) {
            rescan = false;
            // The older part of the window (w0, s0) grows bucket by bucket at
            // the expense of the newer part (w1, s1).
            float w0 = 0.0f, w1 = static_cast<float>(width);
            float s0 = 0.0f, s1 = total;
            // The scan stops at the window's newest bucket, so a cut always
            // leaves it in place and the histogram never runs empty.
            int64_t remaining = 0;
            for (Bucket const& row : bucket_rows) remaining += row.count;

            for (size_t r = bucket_rows.size(); r-- > 0 && !rescan;) {
                float const b = std::ldexp(1.0f, static_cast<int>(r));
                Bucket const& row = bucket_rows[r];
                for (int k = 0; k < row.count; ++k) {
                    float const t = row.totals[k];
                    w0 += b;
                    w1 -= b;
                    s0 += t;
                    s1 -= t;
                    if (--remaining == 0) break;
                    // Both parts need min_window_length values, which also keeps the divisors in
                    // evaluate_cut at 1 or more.
                    if (w1 >= static_cast<float>(min_window_length) &&
                        w0 >= static_cast<float>(min_window_length) &&
                        evaluate_cut(w0, w1, s0 / w0 - s1 / w1, delta)) {
                        change = true;
                        delete_element();
                        rescan = true;
                        // Leaving at once matters: delete_element may have popped the row that
                        // `row` refers to. The rescan starts over with fresh sums.
                        break;
                    }
                }
            }
        }
    }

    total_width = wrap_add(total_width, width);
    if (change) n_detections = wrap_add(n_detections, 1);
    return change;
}

// Tells whether the two means differ by more than a bound that shrinks as both parts grow. With
// width 100, w0 = w1 = 50, min_window_length 5, variance 25 and delta_ 0.002, h is 2 / 46 = 0.043,
// d is about 8.4 and epsilon about 0.67.
bool ADWIN::evaluate_cut(float w0, float w1, float delta_mean, float delta_) const {
    float const m = static_cast<float>(min_window_length);
    float const d = static_cast<float>(std::log(2.0 * std::log(static_cast<double>(width)) / delta_));
    float const h = static_cast<float>(1.0 / static_cast<double>(w0 - m + 1.0f) +
                                       1.0 / static_cast<double>(w1 - m + 1.0f));
    float const spread = std::sqrt(variance / static_cast<float>(width) * 2.0f * h * d);
    float const epsilon = static_cast<float>(spread + 2.0 / 3.0 * d * h);
    // A NaN bound (negative variance from rounding) never cuts.
    return std::fabs(delta_mean) > epsilon;
}

void ADWIN::delete_element() {
    Bucket& row = bucket_rows.back();
    if (row.count == 0) return;  // only the single row of an empty window
    float const b = std::ldexp(1.0f, static_cast<int>(bucket_rows.size() - 1));
    float const t = row.totals[0];
    float const q = row.variances[0];

    width = to_int32(static_cast<float>(width) - b);
    float const w = static_cast<float>(width);
    float const mean_w = (total - t) / w;
    float const d = t / b - mean_w;
    // Reverses the variance gained from these values. Removing 1 from the window 1, 3, 5 leaves
    // mean 4, so d = -3 and the increment is 0 + 1 * 2 * 9 / 3 = 6, taking variance from 8 to 2.
    float const increment = q + b * w * (d * d) / (b + w);
    total -= t;
    variance -= increment;

    row.remove();
    n_buckets = wrap_sub(n_buckets, 1);
    // The last remaining row is kept even when empty, because inserts go to the front row.
    if (row.count == 0 && bucket_rows.size() > 1) bucket_rows.pop_back();
}
