// The multi-aspect stream model and its count tables: buckets, hashes,
// decay, relative time, scores, refusals, and a stream with bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/mstream/categhash.hpp"
#include "algorithms/mstream/mersenne_twister.hpp"
#include "algorithms/mstream/mstream.hpp"
#include "algorithms/mstream/numerichash.hpp"
#include "algorithms/mstream/recordhash.hpp"
#include "common/input_data.hpp"

namespace {

input_data record(std::vector<float> numeric, std::vector<int64_t> categ, int32_t tick) {
    input_data r;
    r.numeric = std::move(numeric);
    r.categ = std::move(categ);
    r.time_tick = tick;
    return r;
}

// ---- tables ------------------------------------------------------------------------------

TEST(Numerichash, BucketsOfTheUnitIntervalAndWrappedValues) {
    const Numerichash table(1, 1024);
    const struct {
        float value;
        int32_t bucket;
    } cases[] = {
        {0.0f, 0},       {0.5f, 511},     {1.0f, 1023},    {-0.0005f, 1023},  // floor -1 wraps
        {-0.001f, 1022},                                                      // floor -2
        {-0.0f, 0},      {2.0f, 1022},    {0.9995f, 1022}, {1.5f, 510},       // 1534 mod 1024
        {NAN, 0},        {INFINITY, 0},   {-INFINITY, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(table.hash(c.value), c.bucket) << c.value;
    // Values far outside any integer range still land inside the table.
    for (float v : {1e12f, -1e12f, FLT_MAX, -FLT_MAX, 3e9f, -3e9f}) {
        const int32_t b = table.hash(v);
        EXPECT_GE(b, 0) << v;
        EXPECT_LT(b, 1024) << v;
    }
    // An exact multiple of the table width past the top wraps to 0.
    EXPECT_EQ(Numerichash(1, 2).hash(2.0f), 0);
}

TEST(Numerichash, InsertLowerAndClear) {
    Numerichash table(1, 16);
    table.insert(0.25f, 1.0f);
    table.insert(0.25f, 1.0f);
    EXPECT_EQ(table.get_count(0.25f), 2.0f);
    EXPECT_EQ(table.get_count(0.75f), 0.0f);
    table.lower(0.5f);
    EXPECT_EQ(table.get_count(0.25f), 1.0f);
    table.clear();
    EXPECT_EQ(table.get_count(0.25f), 0.0f);
    EXPECT_EQ(table.counts, std::vector<std::vector<float>>(1, std::vector<float>(16, 0.0f)));
}

TEST(Categhash, ParametersFromTheSeededGeneratorAndBucketsInRange) {
    std::srand(11);
    const Categhash a(3, 7);
    std::srand(11);
    const Categhash b(3, 7);
    EXPECT_EQ(a.multipliers, b.multipliers);
    EXPECT_EQ(a.offsets, b.offsets);
    for (int32_t m : a.multipliers) {
        EXPECT_GE(m, 1);
        EXPECT_LE(m, 6);
    }
    for (int32_t o : a.offsets) {
        EXPECT_GE(o, 0);
        EXPECT_LE(o, 6);
    }
    // Negative values, and products that wrap past 64 bits.
    for (int64_t v : {int64_t{-1}, int64_t{-123456789}, INT64_MIN, INT64_MAX, int64_t{0}, int64_t{1} << 62})
        for (int32_t row = 0; row < 3; ++row) {
            const int32_t h = a.hash(v, row);
            EXPECT_GE(h, 0) << v;
            EXPECT_LT(h, 7) << v;
        }
}

TEST(Categhash, HashIsTheLinearFormulaWithWrapping) {
    Categhash t;
    t.num_rows = 1;
    t.num_buckets = 10;
    t.multipliers = {3};
    t.offsets = {4};
    t.counts = {std::vector<float>(10, 0.0f)};
    EXPECT_EQ(t.hash(5, 0), 9);   // 19 mod 10
    EXPECT_EQ(t.hash(-5, 0), 9);  // -11 mod 10 = -1, made positive
    // 3 * 2^62 wraps modulo 2^64 to -2^62; the remainder is taken signed.
    const int64_t wrapped = static_cast<int64_t>(uint64_t{3} * (uint64_t{1} << 62) + 4u);
    const int64_t expected = ((wrapped % 10) + 10) % 10;
    EXPECT_EQ(t.hash(int64_t{1} << 62, 0), expected);
}

TEST(Categhash, CountsAreTheMinimumOverRows) {
    std::srand(3);
    Categhash table(4, 5);
    EXPECT_EQ(table.get_count(42), 0.0f);
    table.insert(42, 1.0f);
    table.insert(42, 1.0f);
    EXPECT_EQ(table.get_count(42), 2.0f);
    // Another key reads the smallest of its counters, at most the total inserted.
    EXPECT_LE(table.get_count(43), 2.0f);
    table.lower(0.5f);
    EXPECT_EQ(table.get_count(42), 1.0f);
    const auto multipliers = table.multipliers;
    const auto offsets = table.offsets;
    table.clear();
    EXPECT_EQ(table.get_count(42), 0.0f);
    EXPECT_EQ(table.multipliers, multipliers);
    EXPECT_EQ(table.offsets, offsets);
    table.insert(42, 1.0f);
    EXPECT_EQ(table.get_count(42), 1.0f);
    EXPECT_EQ(Categhash().get_count(1), FLT_MAX);  // no rows
}

TEST(Recordhash, BitCountsAndTheNumericPartWithoutValues) {
    const std::pair<int32_t, int32_t> bits[] = {{2, 1}, {3, 2}, {1000, 10}, {1024, 10}, {1025, 11}, {1 << 30, 30}};
    for (auto [buckets, expected] : bits) EXPECT_EQ(Recordhash::bits_for(buckets), expected) << buckets;

    std::srand(5);
    const Recordhash table(3, 1000, 0, 2);
    EXPECT_EQ(table.bit_count, 10);
    for (int32_t row = 0; row < 3; ++row) EXPECT_EQ(table.numerichash({}, row), 1023);
    for (const auto& row : table.categorical_weights) {
        ASSERT_EQ(row.size(), 2u);
        EXPECT_GE(row[0], 1);  // all but the last position: 1 .. num_buckets - 1
        EXPECT_GE(row[1], 0);
        EXPECT_LT(row[0], 1000);
        EXPECT_LT(row[1], 1000);
    }
}

TEST(Recordhash, BucketsFollowTheProjectionSignsAndTheLinearHash) {
    Recordhash t;
    t.num_rows = 1;
    t.num_buckets = 16;
    t.numeric_count = 2;
    t.categorical_count = 2;
    t.bit_count = 4;
    t.projections = {{{1, 0}, {0, 1}, {-1, 0}, {1, -1}}};
    t.categorical_weights = {{3, 5}};
    t.counts = {std::vector<float>(16, 0.0f)};
    const float x[] = {0.5f, -0.25f};
    // s = 0.5, -0.25, -0.5, 0.75 -> bits 1, 0, 0, 1
    EXPECT_EQ(t.numerichash(x, 0), 0b1001);
    const float zero[] = {0.0f, 0.0f};
    EXPECT_EQ(t.numerichash(zero, 0), 0b1111);  // 0 counts as non-negative
    const float nan[] = {NAN, 0.0f};
    EXPECT_EQ(t.numerichash(nan, 0), 0b1111);
    const int64_t c[] = {2, -3};
    // c = 3*2 mod 16 = 6; then (5*-3 + 6) mod 16 = -9 -> 7
    EXPECT_EQ(t.categhash(c, 0), 7);
    EXPECT_EQ(t.bucket(x, c, 0), (9 + 7) % 16);
    t.insert(x, c, 1.0f);
    EXPECT_EQ(t.get_count(x, c), 1.0f);
    EXPECT_EQ(t.counts[0][0], 1.0f);
}

TEST(Recordhash, ProjectionsAreStandardNormalAndDifferPerTable) {
    const Recordhash a(2, 64, 2000, 0);
    const Recordhash b(2, 64, 2000, 0);
    EXPECT_NE(a.projections, b.projections);
    double sum = 0.0, squares = 0.0;
    std::size_t n = 0;
    for (const auto& row : a.projections)
        for (const auto& bit : row)
            for (float w : bit) {
                sum += w;
                squares += double{w} * w;
                ++n;
            }
    ASSERT_EQ(n, 2u * 6u * 2000u);
    // The weights come from an engine seeded by the system's random device:
    // six standard errors (1 / sqrt(n) for the mean, sqrt(2 / n) for the mean
    // square), so that a run fails by chance about once in 10^8.
    EXPECT_NEAR(sum / static_cast<double>(n), 0.0, 6.0 / std::sqrt(static_cast<double>(n)));
    EXPECT_NEAR(squares / static_cast<double>(n), 1.0, 6.0 * std::sqrt(2.0 / static_cast<double>(n)));
}

TEST(MersenneTwister, ReferenceSeedings) {
    // The reference implementation's array seeding and its first outputs.
    Mt19937 engine;
    const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
    engine.seed_array(key);
    const uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    for (uint32_t e : expected) EXPECT_EQ(engine(), e);
    // One-word seeding is the standard engine's.
    Mt19937 mine(20240601u);
    std::mt19937 standard(20240601u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(mine(), standard());
}

// ---- the model ---------------------------------------------------------------------------------

TEST(MStream, ScoresOfCountPairs) {
    const struct {
        float total, current;
        int32_t time;
        float score;
    } cases[] = {
        {5.0f, 3.0f, 0, 0.0f},   // no time yet
        {0.0f, 3.0f, 4, 0.0f},   // nothing counted
        {2.0f, 1.5f, 2, 0.5f},   // mean 1: 0.25 / 1 + 0.25 / 1
        {2.0f, 0.5f, 2, 0.5f},   // as far below the mean scores the same: no clamping
        {6.0f, 2.0f, 3, 0.0f},   // at the mean
        {4.0f, 2.0f, 1, 2.0f},   // time 1: the mean is the total, max(1, 0) = 1
        {9.0f, 6.0f, 3, 4.5f},   // mean 3: 9 / (2 x 3) + 9 / 3
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(counts_to_anom(c.total, c.current, c.time), c.score)
            << c.total << " " << c.current << " " << c.time;
    EXPECT_TRUE(std::isnan(counts_to_anom(NAN, 1.0f, 2)));
}

TEST(MStream, RefusesConfigurationsTheTablesCannotWorkWith) {
    const struct {
        int32_t rows, buckets, numeric, categorical;
    } refused[] = {
        {2, 0, 1, 1},  {2, 1, 1, 1},  {2, -5, 1, 1}, {2, (1 << 30) + 1, 1, 1}, {2, INT32_MAX, 1, 1},
        {0, 16, 1, 1}, {-1, 16, 1, 1}, {2, 16, -1, 1}, {2, 16, 1, -1},
        // More rows than kMaxRows, and tables of more than kMaxTableValues
        // values in all, before any table is made.
        {INT32_MAX, 16, 1, 1}, {MStream::kMaxRows + 1, 16, 1, 1}, {1, 1 << 30, 0, 0}, {2, 1 << 20, 1, 100},
        {2, 1024, INT32_MAX, 0}, {2, 1024, 0, INT32_MAX},
    };
    for (const auto& c : refused)
        EXPECT_THROW(MStream(c.rows, c.buckets, 0.5f, c.numeric, c.categorical), std::invalid_argument)
            << c.rows << " rows, " << c.buckets << " buckets, " << c.numeric << ", " << c.categorical;
    EXPECT_NO_THROW(MStream(1, 2, 0.5f, 0, 0));
    EXPECT_NO_THROW(MStream(MStream::kMaxRows, 16, 0.5f, 2, 2));
    const auto refusal = [](int32_t rows, int32_t buckets, int32_t numeric, int32_t categorical) -> std::string {
        try {
            MStream(rows, buckets, 0.5f, numeric, categorical);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "built";
    };
    EXPECT_EQ(refusal(INT32_MAX, 16, 1, 1), "MStream needs 1 to 1024 rows, num_rows is 2147483647");
    EXPECT_EQ(refusal(4, 1 << 20, 10, 20), "MStream tables of num_rows 4 x num_buckets 1048576 over 10 numeric and "
                                           "20 categorical fields hold 197134368 values, more than 134217728");
}

TEST(MStream, BeforeAnyLearningEveryScoreIsZero) {
    MStream model(2, 32, 0.5f, 3, 1);
    output::Output out;
    model.predict_one(record({0.1f, 0.2f, 0.3f}, {4}, 7), out);
    EXPECT_EQ(out.score(), 0.0f);
    ASSERT_EQ(out.feature_score_size(), 3);
    for (float s : out.feature_score()) EXPECT_FLOAT_EQ(s, 1.0f / 3.0f);
}

TEST(MStream, OneTickKeepsCurrentAndTotalCountsEqual) {
    MStream model(2, 64, 0.5f, 1, 1);
    for (int i = 0; i < 5; ++i) model.learn_one(record({0.2f}, {i}, 9));
    EXPECT_EQ(model.current_time, 1);
    EXPECT_EQ(model.tick_offset, 8);
    EXPECT_EQ(model.current_numeric[0].get_count(0.2f), 5.0f);
    EXPECT_EQ(model.total_numeric[0].get_count(0.2f), 5.0f);
    float fs[1] = {0.0f};
    const float x[] = {0.2f};
    const int64_t c[] = {0};
    model.predict_one_fs(x, c, fs);
    EXPECT_EQ(fs[0], 1.0f);  // the only numeric component is 0: it gets the whole share
}

TEST(MStream, DecayOnEachLaterTick) {
    MStream model(1, 64, 0.5f, 1, 0);
    model.learn_one(record({0.3f}, {}, 1));
    model.learn_one(record({0.3f}, {}, 2));
    EXPECT_EQ(model.current_time, 2);
    EXPECT_EQ(model.current_numeric[0].get_count(0.3f), 1.5f);
    EXPECT_EQ(model.total_numeric[0].get_count(0.3f), 2.0f);
    EXPECT_FLOAT_EQ(counts_to_anom(2.0f, 1.5f, model.current_time), 0.5f);
    EXPECT_EQ(model.current_records.get_count(std::vector<float>{0.3f}, {}), 1.5f);
    EXPECT_EQ(model.total_records.get_count(std::vector<float>{0.3f}, {}), 2.0f);
    // score = ln((numeric 0.5 + record 0.5) / 2 + 1)
    output::Output out;
    model.predict_one(record({0.3f}, {}, 0), out);
    EXPECT_FLOAT_EQ(out.score(), std::log(1.5f));

    // Ticks that repeat or go back never decay; a skipped stretch decays once.
    for (int32_t tick : {2, 1, -7, 2}) model.learn_one(record({0.9f}, {}, tick));
    EXPECT_EQ(model.current_time, 2);
    EXPECT_EQ(model.current_numeric[0].get_count(0.3f), 1.5f);
    model.learn_one(record({0.9f}, {}, 40));
    EXPECT_EQ(model.current_time, 40);
    EXPECT_EQ(model.current_numeric[0].get_count(0.3f), 0.75f);
}

TEST(MStream, RelativeTimeStartsAtOneWhateverTheFirstTick) {
    const struct {
        std::vector<int32_t> ticks;
        int32_t offset, time;
    } cases[] = {
        {{0}, -1, 1},
        {{0, 1}, -1, 2},  // tick 0 sets the offset like any other: 0 -> 1, 1 -> 2
        {{0, 0, 3}, -1, 4},
        {{5, 6, 6}, 4, 2},
        {{-3, -1}, -4, 3},
        {{INT32_MIN, INT32_MIN + 2}, INT32_MAX, 3},  // the offset wraps, the difference does not
        {{INT32_MAX, INT32_MIN}, INT32_MAX - 1, 2},
    };
    for (const auto& c : cases) {
        MStream model(1, 8, 0.5f, 0, 0);
        for (int32_t tick : c.ticks) model.learn_one(record({}, {}, tick));
        EXPECT_EQ(model.tick_offset, c.offset) << c.ticks.front();
        EXPECT_EQ(model.current_time, c.time) << c.ticks.front();
    }
    // A stored state that started at tick 0 goes on from its offset.
    MStream model(1, 8, 0.5f, 0, 0);
    model.learn_one(record({}, {}, 0));
    auto loaded = Model::deserialize(model.serialize());
    auto& restored = dynamic_cast<MStream&>(*loaded);
    restored.learn_one(record({}, {}, 1));
    EXPECT_EQ(restored.current_time, 2);
    EXPECT_EQ(restored.tick_offset, -1);
}

TEST(MStream, WiderRecordsAreTakenAndNarrowerOnesRefused) {
    MStream model(2, 32, 0.5f, 2, 1);
    for (int i = 0; i < 6; ++i) model.learn_one(record({0.1f * i, 0.5f}, {i % 2}, i / 2));
    output::Output narrow_out, wide_out;
    model.predict_one(record({0.2f, 0.5f}, {1}, 0), narrow_out);
    model.predict_one(record({0.2f, 0.5f, 0.9f, -4.0f}, {1, 77}, 0), wide_out);
    EXPECT_EQ(wide_out.score(), narrow_out.score());
    ASSERT_EQ(wide_out.feature_score_size(), 4);
    EXPECT_EQ(wide_out.feature_score(0), narrow_out.feature_score(0));
    EXPECT_EQ(wide_out.feature_score(2), 0.0f);
    EXPECT_EQ(wide_out.feature_score(3), 0.0f);

    const std::string before = model.serialize();
    for (const input_data& bad : {record({0.2f}, {1}, 3), record({0.2f, 0.5f}, {}, 3)}) {
        EXPECT_THROW(model.learn_one(bad), std::invalid_argument);
        output::Output out;
        EXPECT_THROW(model.predict_one(bad, out), std::invalid_argument);
    }
    const float one[] = {0.2f};
    EXPECT_THROW(model.learn_one(one, {}, 3), std::invalid_argument);
    EXPECT_EQ(model.serialize(), before);
}

TEST(MStream, TablesOfAPairAreDrawnApartAndCategoricalCopiesAlike) {
    std::srand(17);
    const MStream model(3, 128, 0.5f, 2, 3);
    EXPECT_NE(model.current_records.projections, model.total_records.projections);
    for (const auto& table : model.current_categorical) EXPECT_EQ(table, model.current_categorical[0]);
    for (const auto& table : model.total_categorical) EXPECT_EQ(table, model.total_categorical[0]);
    EXPECT_NE(model.current_categorical[0].multipliers, model.total_categorical[0].multipliers);
    // The same seed gives the same categorical parameters.
    std::srand(17);
    const MStream again(3, 128, 0.5f, 2, 3);
    EXPECT_EQ(again.current_categorical[0], model.current_categorical[0]);
    EXPECT_EQ(again.current_records.categorical_weights, model.current_records.categorical_weights);
}

// ---- a stream with bursts --------------------------------------------------------------------

// Source, destination and port-like categories with two numerics; in a few
// ticks a new source/destination pair floods in. Returns the ROC AUC of the
// scores (each record scored before it is learned) against the burst labels.
double burst_stream_auc(int records) {
    std::mt19937 rng(42);
    MStream model(2, 1024, 0.85f, 2, 3);
    std::vector<std::pair<float, bool>> scored;
    scored.reserve(static_cast<std::size_t>(records));
    const int per_tick = 100;
    const int ticks = records / per_tick;
    std::uniform_int_distribution<int64_t> host(0, 49), port(0, 9);
    std::normal_distribution<float> size(0.3f, 0.05f), duration(0.5f, 0.1f);
    for (int t = 0; t < ticks; ++t) {
        const bool burst_tick = t > 20 && t % 37 == 0;
        for (int k = 0; k < per_tick; ++k) {
            const bool burst = burst_tick && k % 2 == 0;
            input_data r = burst ? record({0.9f, 0.05f}, {1000 + t, 2000 + t, 7}, t)
                                 : record({size(rng), duration(rng)}, {host(rng), host(rng), port(rng)}, t);
            output::Output out;
            model.predict_one(r, out);
            scored.emplace_back(out.score(), burst);
            model.learn_one(r);
        }
    }
    // AUC: the chance that a burst record outranks a normal one (ties half).
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double rank_sum = 0.0;
    std::size_t positives = 0;
    for (std::size_t i = 0; i < scored.size();) {
        std::size_t j = i;
        while (j < scored.size() && scored[j].first == scored[i].first) ++j;
        const double mid_rank = (static_cast<double>(i) + static_cast<double>(j) + 1.0) / 2.0;
        for (std::size_t k = i; k < j; ++k)
            if (scored[k].second) {
                rank_sum += mid_rank;
                ++positives;
            }
        i = j;
    }
    const auto negatives = scored.size() - positives;
    return (rank_sum - static_cast<double>(positives) * (static_cast<double>(positives) + 1.0) / 2.0) /
           (static_cast<double>(positives) * static_cast<double>(negatives));
}

// The categorical hashes draw from the C library's generator, seeded here; the
// projections come from the system's random device, and over a thousand
// builds on this seed the lowest AUC was 0.9801 (the median 0.9807).
TEST(MStream, BurstsOfANewPairRankHigh) {
    std::srand(1);
    EXPECT_GT(burst_stream_auc(30000), 0.95) << "AUC";
}

}  // namespace
