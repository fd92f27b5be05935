#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/mstream/categhash.hpp"
#include "algorithms/mstream/numerichash.hpp"
#include "algorithms/mstream/recordhash.hpp"
#include "common/model.hpp"

// The score of one count pair at relative time `time`: how far the current
// (decayed) count departs from the average count per tick. Two-sided, as the
// model has always scored: there is no clamping, so a current count as far
// below the average scores as high as one above it. 0 at time 0 or for a
// total of 0.
float counts_to_anom(float total, float current, int32_t time);

// Anomaly scores for a time-stamped stream of multi-aspect records. Every
// numeric value, every categorical value and every whole record is counted
// twice in count-min tables: in total since the start, and currently, with
// the current tables multiplied by `factor` whenever the stream moves to a
// later tick. A record whose current counts depart from their average per
// tick scores high. Numeric values are bucketed over [0, 1] (others wrap).
//
// The record's first N numeric and first C categorical values and its
// time_tick are read; text and images are ignored. The first learned record's
// tick becomes relative time 1.
class MStream : public ko::Persisted<MStream, Model> {
public:
    // For the loader, which fills every stored member.
    MStream() = default;
    // Refuses (std::invalid_argument) num_rows outside 1 .. kMaxRows,
    // num_buckets outside 2 .. 2^30, a negative numeric or categorical count,
    // and tables of more than kMaxTableValues values in all, before any is
    // made. Draws the tables' random parameters: see Recordhash and Categhash.
    MStream(int32_t num_rows, int32_t num_buckets, float factor, int32_t numeric_count, int32_t categorical_count);

    // A record with fewer than N numeric or C categorical values is refused;
    // wider records are taken, their extra values ignored.
    using Persisted::learn_one;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_one(std::span<const float> numeric, std::span<const int64_t> categorical, int32_t tick);
    // The score at the current time; `feature_scores` (at least N slots, all
    // zero) receives the N numeric components, normalised to sum 1 (1/N each
    // when they are all 0). Changes nothing.
    float predict_one_fs(std::span<const float> numeric, std::span<const int64_t> categorical,
                         std::span<float> feature_scores) const;

    void check_record_shape(const record_shape& shape, bool learning) const override;

    KO_PERSIST_CLASS(MStream, &MStream::num_rows, &MStream::num_buckets, &MStream::factor, &MStream::numeric_count,
                     &MStream::categorical_count, &MStream::current_time, &MStream::tick_offset,
                     &MStream::current_records, &MStream::total_records, &MStream::current_numeric,
                     &MStream::total_numeric, &MStream::current_categorical, &MStream::total_categorical);
    // Refuses what the constructor refuses and tables that do not match the
    // configuration.
    void persist_loaded() const;

    int32_t num_rows = 0;
    int32_t num_buckets = 0;
    float factor = 0.0f;
    int32_t numeric_count = 0;
    int32_t categorical_count = 0;
    // Relative time of the last learned tick; 0 until a record is learned,
    // which is also when tick_offset is not set yet.
    int32_t current_time = 0;
    // Subtracted from a record's tick to give its relative time.
    int32_t tick_offset = -1;
    Recordhash current_records;
    Recordhash total_records;
    std::vector<Numerichash> current_numeric;
    std::vector<Numerichash> total_numeric;
    std::vector<Categhash> current_categorical;
    std::vector<Categhash> total_categorical;

    static constexpr int32_t kMaxBuckets = int32_t{1} << Recordhash::kMaxBits;
    // Count-min tables use a handful of rows (hash functions).
    static constexpr int32_t kMaxRows = 1024;
    // All tables together (see the constructor): 512 MiB of counts. A few rows
    // of a thousand buckets over tens of fields hold some 10^5 values; each
    // new tick decays every value once, so this also bounds a record's work.
    static constexpr int64_t kMaxTableValues = int64_t{1} << 27;

private:
    void require_width(std::size_t numeric, std::size_t categorical) const;
    void learn_values(std::span<const float> numeric, std::span<const int64_t> categorical, int32_t tick);
    void predict_values(const input_data& record, output::Output& result) const;
};
