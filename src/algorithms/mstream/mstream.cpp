/*
 * Scores a record by how far its counts in the current tick lie from their mean per tick so far,
 * per field and for the record as a whole. Learning adds the record to a pair of tables for each
 * of these: a total that keeps growing and a current one that is scaled by factor when time moves
 * on. Prediction reads both and changes neither, so a record affects its own score only if it is
 * learned first. Construction and loading apply the same limits to the configuration.
 */
#include "algorithms/mstream/mstream.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// Squared deviation of the current count from the mean per tick, relative to that mean. Total 10
// over 5 ticks with 6 current has mean 2 and square 16, so the score is 16 / (4 * 2) + 16 / 2 =
// 10. Both guards prevent a division by zero: time is 0 until a record is learned, and an unseen
// value can have a total of 0. A current count below the mean raises the score too.
float counts_to_anom(float total, float current, int32_t time) {
    if (time == 0 || total == 0.0f) return 0.0f;
    const float mean = total / static_cast<float>(time);
    const float sq = (current - mean) * (current - mean);
    // At time 1 there is no earlier tick, and the lower bound of 1 keeps the divisor from being
    // zero.
    const int64_t earlier = std::max<int64_t>(1, int64_t{time} - 1);
    return sq / (static_cast<float>(earlier) * mean) + sq / mean;
}

namespace {

// Every value the tables of this configuration hold: the two record tables
// (counts, projections and categorical weights), a one-row table per numeric
// field and a full table per categorical field, each twice (current and
// total). In double: the product of three int32 counts overflows 64 bits.
double table_values(int32_t num_rows, int32_t num_buckets, int32_t numeric_count, int32_t categorical_count) {
    const double rows = num_rows, buckets = num_buckets, numeric = numeric_count, categorical = categorical_count;
    const double bits = Recordhash::bits_for(num_buckets);
    // For 2 rows, 1024 buckets (10 bits), 3 numeric and 1 categorical field, the records take 2048
    // + 60 + 2 = 2110 values, the numeric tables 3072 and the categorical one 2052, which doubled
    // makes 14468.
    const double records = rows * buckets + rows * bits * numeric + rows * categorical;
    return 2.0 * (records + numeric * buckets + categorical * (rows * buckets + 2.0 * rows));
}

void check_configuration(int32_t num_rows, int32_t num_buckets, int32_t numeric_count, int32_t categorical_count) {
    if (num_rows < 1 || num_rows > MStream::kMaxRows)
        throw std::invalid_argument("MStream needs 1 to " + std::to_string(MStream::kMaxRows) +
                                    " rows, num_rows is " + std::to_string(num_rows));
    // Two buckets is the least that works: the hash weights are drawn modulo num_buckets - 1,
    // which would be zero for one bucket.
    if (num_buckets < 2 || num_buckets > MStream::kMaxBuckets)
        throw std::invalid_argument("MStream needs 2 to " + std::to_string(MStream::kMaxBuckets) +
                                    " buckets, num_buckets is " + std::to_string(num_buckets));
    if (numeric_count < 0 || categorical_count < 0)
        throw std::invalid_argument("MStream needs non-negative numeric and categorical counts, got " +
                                    std::to_string(numeric_count) + " and " + std::to_string(categorical_count));
    // The single limits come first because the estimate takes a logarithm of num_buckets. This
    // last check bounds the product, which can be huge even when rows and buckets are each within
    // range.
    const double values = table_values(num_rows, num_buckets, numeric_count, categorical_count);
    if (values > static_cast<double>(MStream::kMaxTableValues))
        throw std::invalid_argument("MStream tables of num_rows " + std::to_string(num_rows) + " x num_buckets " +
                                    std::to_string(num_buckets) + " over " + std::to_string(numeric_count) +
                                    " numeric and " + std::to_string(categorical_count) +
                                    " categorical fields hold " + std::to_string(static_cast<int64_t>(values)) +
                                    " values, more than " + std::to_string(MStream::kMaxTableValues));
}

}  // namespace

// The order of construction fixes which draws of the C library's generator
// go to which table: the two record tables, then the two categorical tables
// (drawn even without categorical fields).
MStream::MStream(int32_t num_rows_, int32_t num_buckets_, float factor_, int32_t numeric_count_,
                 int32_t categorical_count_)
    : num_rows(num_rows_),
      num_buckets(num_buckets_),
      factor(factor_),
      numeric_count(numeric_count_),
      categorical_count(categorical_count_) {
    // Must run before any table is built: the constructors below convert the counts to unsigned
    // sizes, allocate from them and divide by num_buckets - 1.
    check_configuration(num_rows, num_buckets, numeric_count, categorical_count);
    current_records = Recordhash(num_rows, num_buckets, numeric_count, categorical_count);
    // Draws its own projections and weights, so a record generally falls in other buckets here
    // than in current_records. The two tables are compared by their estimates, not bucket by
    // bucket.
    total_records = Recordhash(num_rows, num_buckets, numeric_count, categorical_count);
    const auto n = static_cast<std::size_t>(numeric_count);
    const auto c = static_cast<std::size_t>(categorical_count);
    current_numeric.assign(n, Numerichash(1, num_buckets));
    total_numeric.assign(n, Numerichash(1, num_buckets));
    // One table is drawn and then copied for all fields, so the fields share their hash functions
    // but count separately, and the number of draws does not depend on categorical_count.
    const Categhash current(num_rows, num_buckets);
    current_categorical.assign(c, current);
    const Categhash total(num_rows, num_buckets);
    total_categorical.assign(c, total);
}

// Guards the unchecked indexing by field in learning and prediction. Longer records pass, and
// their extra values are ignored.
void MStream::require_width(std::size_t numeric, std::size_t categorical) const {
    if (numeric < static_cast<std::size_t>(numeric_count) || categorical < static_cast<std::size_t>(categorical_count))
        throw std::invalid_argument("record has " + std::to_string(numeric) + " numeric and " +
                                    std::to_string(categorical) + " categorical values, the model expects at least " +
                                    std::to_string(numeric_count) + " and " + std::to_string(categorical_count));
}

void MStream::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    require_width(shape.numeric, shape.categ);
}

// Does not check the widths again: the caller must have passed the record's shape through
// check_record_shape, or the field loops may read past the spans.
void MStream::learn_prechecked(const input_data& record) {
    learn_values(record.numeric, record.categ, record.time_tick);
}

void MStream::learn_one(std::span<const float> numeric, std::span<const int64_t> categorical, int32_t tick) {
    require_width(numeric.size(), categorical.size());
    learn_values(numeric, categorical, tick);
}

// The offset is set by the first learned record, whatever its tick; ticks
// are subtracted with wrapping, so no tick overflows.
void MStream::learn_values(std::span<const float> numeric, std::span<const int64_t> categorical, int32_t tick) {
    int32_t t = 1;
    // A current_time of 0 marks a model that has learned nothing. If the first tick is 1000, the
    // offset becomes 999 and the record gets time 1; a later tick of 1003 then gets time 4.
    if (current_time == 0)
        tick_offset = static_cast<int32_t>(static_cast<uint32_t>(tick) - 1u);
    else
        t = static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(tick_offset));

    // The decay comes before the inserts, so the new record counts in full. It is applied once per
    // advance, however large the gap: going from time 1 to 4 multiplies by factor one time. A
    // record with an older tick causes no decay, leaves current_time as it is and is counted in
    // the present tick. The totals are not scaled, since their mean is taken over all ticks.
    if (current_time < t) {
        current_records.lower(factor);
        for (auto& table : current_numeric) table.lower(factor);
        for (auto& table : current_categorical) table.lower(factor);
        current_time = t;
    }
    for (std::size_t i = 0; i < current_numeric.size(); ++i) {
        total_numeric[i].insert(numeric[i], 1.0f);
        current_numeric[i].insert(numeric[i], 1.0f);
    }
    for (std::size_t j = 0; j < current_categorical.size(); ++j) {
        total_categorical[j].insert(categorical[j], 1.0f);
        current_categorical[j].insert(categorical[j], 1.0f);
    }
    total_records.insert(numeric, categorical, 1.0f);
    current_records.insert(numeric, categorical, 1.0f);
}

// Returns the score and fills feature_scores with the share each numeric field has in the numeric
// part. On a model that has learned nothing, the terms are all 0, so the score is log(1) = 0 and
// the shares are equal.
float MStream::predict_one_fs(std::span<const float> numeric, std::span<const int64_t> categorical,
                              std::span<float> feature_scores) const {
    require_width(numeric.size(), categorical.size());
    if (feature_scores.size() < static_cast<std::size_t>(numeric_count))
        throw std::invalid_argument("MStream needs one feature score slot per numeric value");
    // Time is that of the learned stream; the tick of the scored record plays no part.
    const int32_t T = current_time;
    float sum = 0.0f;
    const std::size_t n = current_numeric.size();
    for (std::size_t i = 0; i < n; ++i) {
        const float s = counts_to_anom(total_numeric[i].get_count(numeric[i]), current_numeric[i].get_count(numeric[i]), T);
        feature_scores[i] = s;
        sum += s;
    }
    if (n > 0) {
        // Equal shares replace a division of zero by zero: four fields get 0.25 each. Dividing the
        // slots leaves sum itself unscaled for the score below.
        if (sum == 0.0f) {
            const auto share = static_cast<float>(1.0 / static_cast<double>(n));
            for (std::size_t i = 0; i < n; ++i) feature_scores[i] = share;
        } else {
            for (std::size_t i = 0; i < n; ++i) feature_scores[i] /= sum;
        }
    }
    // Added after the shares are formed, so categorical fields raise the score but do not appear
    // in feature_scores.
    for (std::size_t j = 0; j < current_categorical.size(); ++j)
        sum += counts_to_anom(total_categorical[j].get_count(categorical[j]),
                              current_categorical[j].get_count(categorical[j]), T);
    const float r = counts_to_anom(total_records.get_count(numeric, categorical),
                                   current_records.get_count(numeric, categorical), T);
    // One part per field and one for the whole record. With 3 numeric and 1 categorical field, r =
    // 4 and sum = 6, the mean is 10 / 5 = 2 and the score log(3), about 1.10. The 64-bit sum keeps
    // large counts from overflowing.
    const auto parts = static_cast<float>(int64_t{numeric_count} + categorical_count + 1);
    return std::log((r + sum) / parts + 1.0f);
}

void MStream::predict_prechecked(const input_data& record, output::Output& result) { predict_values(record, result); }

void MStream::predict_values(const input_data& record, output::Output& result) const {
    // Sized by the record rather than the model: slots beyond numeric_count stay 0 in the result.
    std::vector<float> feature_scores(record.numeric.size(), 0.0f);
    const float score = predict_one_fs(record.numeric, record.categ, feature_scores);
    result.set_score(score);
    result.mutable_feature_score()->Assign(feature_scores.begin(), feature_scores.end());
}

// Checks that restored tables agree with the model's own sizes, because learning and prediction
// index them without bounds checks. A refused configuration is rethrown as a runtime_error, which
// tells damaged state from a bad argument.
void MStream::persist_loaded() const {
    try {
        check_configuration(num_rows, num_buckets, numeric_count, categorical_count);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("invalid MStream state: ") + e.what());
    }
    auto fits = [&](const Recordhash& t) {
        return t.num_rows == num_rows && t.num_buckets == num_buckets && t.numeric_count == numeric_count &&
               t.categorical_count == categorical_count;
    };
    if (!fits(current_records) || !fits(total_records))
        throw std::runtime_error("invalid MStream state: a record table of another shape");
    const auto n = static_cast<std::size_t>(numeric_count);
    const auto c = static_cast<std::size_t>(categorical_count);
    // The loops run over the current tables and use the same index in the total ones, so both
    // sizes must match.
    if (current_numeric.size() != n || total_numeric.size() != n || current_categorical.size() != c ||
        total_categorical.size() != c)
        throw std::runtime_error("invalid MStream state: tables for another number of features");
    // Rows are not compared for numeric tables, as their inserts and lookups use row 0 alone.
    for (const auto* tables : {&current_numeric, &total_numeric})
        for (const Numerichash& t : *tables)
            if (t.num_buckets != num_buckets) throw std::runtime_error("invalid MStream state: a numeric table of another width");
    for (const auto* tables : {&current_categorical, &total_categorical})
        for (const Categhash& t : *tables)
            if (t.num_rows != num_rows || t.num_buckets != num_buckets)
                throw std::runtime_error("invalid MStream state: a categorical table of another shape");
}
