/*
 * Pins the observable behaviour of the ADWIN, DDM, EDDM, FHDDM, HDDM_A and HDDM_W stream
 * detectors: when they flag a change, which state they hold and how they are stored as bytes.
 * Synthetic streams go in value by value through update(), after which the tests read
 * drift_detected(), estimation() or public fields. Two parameterized suites run one body over a
 * table, one for first detection positions and one for golden byte images. A drift flag describes
 * the latest update: the restart tests show the next update clearing it and beginning from fresh
 * state, so flags have to be read between updates. The persistence tests overwrite serialized
 * buffers at fixed offsets, so a layout change moves those offsets too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/drift/adwin.hpp"
#include "common/drift/base_drift.hpp"
#include "common/drift/ddm.hpp"
#include "common/drift/eddm.hpp"
#include "common/drift/fhddm.hpp"
#include "common/drift/hddm_a.hpp"
#include "common/drift/hddm_w.hpp"
#include "common/persist/persist.hpp"
#include "hex_bytes.hpp"
#include "mutation.hpp"

namespace {

// A stream made of runs: {value, count}, ...
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
    std::vector<float> out;
    // Runs are appended in list order, so {{0, 2}, {1, 1}} gives 0, 0, 1. A count of 0 adds
    // nothing; a negative count would convert to a huge unsigned length.
    for (auto [value, count] : parts) out.insert(out.end(), count, value);
    return out;
}

std::vector<float> alternating(int n) {
    std::vector<float> out;
    // Index 0 yields 0, so the first 1 is the second value.
    for (int i = 0; i < n; ++i) out.push_back(i % 2 == 0 ? 0.0f : 1.0f);
    return out;
}

// 1-based index of the first update after which `hit` holds, or 0.
int first_update(BaseDrift& d, std::vector<float> const& stream, std::function<bool(BaseDrift const&)> const& hit) {
    // Checks after each update and stops at the first hit, because a later update may clear the
    // flag again. The detector is left in the state of the hit, and the rest of the stream is not
    // fed.
    for (size_t i = 0; i < stream.size(); ++i) {
        d.update(stream[i]);
        // The + 1 turns the index into an update number, which keeps 0 free to mean that nothing
        // was hit, also for an empty stream.
        if (hit(d)) return static_cast<int>(i) + 1;
    }
    return 0;
}

using ko::testing::unhex;


template <class T>
void put(std::string& buffer, size_t offset, T value) {
    // Overwrites bytes in place without growing the buffer, so offset + sizeof value must not pass
    // its end. T decides how many bytes are written, which is why callers spell out int32_t.
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}

template <class T>
T get(std::string const& buffer, size_t offset) {
    T value;
    // Copies instead of casting the pointer, since fields may sit at unaligned offsets, such as
    // the 16-bit window length read at offset 35.
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

bool drifted(BaseDrift const& d) { return d.drift_detected(); }

template <class D>
bool warned(BaseDrift const& d) {
    // The cast is unchecked: d must really be a D. A scenario therefore has to pair warned<D> with
    // a factory that makes the same D.
    return static_cast<D const&>(d).warning_flag;
}

}  // namespace

// ---- scenarios shared by every detector --------------------------------------

struct Scenario {
    std::string name;
    // A factory rather than a detector: googletest copies parameters, which a unique_ptr would not
    // allow, and the test needs a fresh detector for each pass over the stream.
    std::function<std::unique_ptr<BaseDrift>()> make;
    std::vector<float> stream;
    int drift_at;  // 1-based update that first reports drift, 0 for none
    // Left empty, the function tests as false and the warning check is skipped, so warn_at counts
    // only when this is set.
    std::function<bool(BaseDrift const&)> warn = nullptr;
    int warn_at = 0;  // 1-based update that first reports a warning
};

// Found by googletest through argument-dependent lookup; without it, a failing case would be shown
// as a raw byte dump of the struct.
void PrintTo(Scenario const& s, std::ostream* os) { *os << s.name; }

class DriftScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DriftScenario, FirstDetection) {
    Scenario const& s = GetParam();
    auto d = s.make();
    EXPECT_EQ(first_update(*d, s.stream, drifted), s.drift_at);
    if (s.warn) {
        // A second detector is needed because the first has already consumed the stream up to its
        // drift.
        auto w = s.make();
        EXPECT_EQ(first_update(*w, s.stream, s.warn), s.warn_at);
    }
}

// Expected positions follow from the detectors' arithmetic. In a full FHDDM window of 100 ones, 29
// zeros lower the mean by 0.29, past the bound of about 0.284, while 28 zeros do not. With a short
// window of 20 the bound is sqrt(ln(1e7) / 40), about 0.635, so 13 zeros (0.65) are enough and 12
// (0.60) are not. ADWIN reports at 1024 = 32 * 32, the first multiple of 32 after the ones begin
// at update 1001.
INSTANTIATE_TEST_SUITE_P(
    Streams, DriftScenario,
    ::testing::Values(
        Scenario{"AdwinZerosThenOnes", [] { return std::make_unique<ADWIN>(); }, runs({{0.f, 1000}, {1.f, 100}}),
                 1024},
        Scenario{"AdwinConstantStream", [] { return std::make_unique<ADWIN>(); }, runs({{1.f, 3000}}), 0},
        Scenario{"DdmFirstErrorAfterCleanStart", [] { return std::make_unique<DDM>(); },
                 runs({{0.f, 100}, {1.f, 1}}), 101},
        Scenario{"DdmOnlyZeros", [] { return std::make_unique<DDM>(); }, runs({{0.f, 500}}), 0, warned<DDM>, 0},
        Scenario{"DdmNoTestDuringWarmStart", [] { return std::make_unique<DDM>(); },
                 runs({{0.f, 29}, {1.f, 1}}), 0},
        Scenario{"FhddmOnesThenZeros", [] { return std::make_unique<FHDDM>(); }, runs({{1.f, 150}, {0.f, 40}}),
                 150 + 29},
        Scenario{"FhddmShortWindowFiresFirst", [] { return std::make_unique<FHDDM>(100, 1e-7f, 20); },
                 runs({{1.f, 150}, {0.f, 40}}), 150 + 13},
        Scenario{"HddmAFourthError", [] { return std::make_unique<HDDM_A>(); }, runs({{0.f, 200}, {1.f, 10}}),
                 204},
        Scenario{"HddmAAlternating", [] { return std::make_unique<HDDM_A>(); },
                 [] {
                     // The tail follows 200 zeros and itself starts with 0, so update 202 brings
                     // the first 1, update 212 the sixth (the warning) and update 216 the eighth
                     // (the drift).
                     auto s = runs({{0.f, 200}});
                     auto a = alternating(40);
                     s.insert(s.end(), a.begin(), a.end());
                     return s;
                 }(),
                 216, warned<HDDM_A>, 212},
        Scenario{"HddmAOneSidedIgnoresFall", [] { return std::make_unique<HDDM_A>(); },
                 runs({{1.f, 200}, {0.f, 200}}), 0},
        Scenario{"HddmWOnesAfterZeros", [] { return std::make_unique<HDDM_W>(); }, runs({{0.f, 200}, {1.f, 20}}),
                 214, warned<HDDM_W>, 213},
        Scenario{"HddmWOneSidedIgnoresFall", [] { return std::make_unique<HDDM_W>(); },
                 runs({{1.f, 200}, {0.f, 200}}), 0},
        Scenario{"HddmWTwoSidedFall", [] { return std::make_unique<HDDM_W>(0.001f, 0.005f, 0.05f, true); },
                 runs({{1.f, 200}, {0.f, 20}}), 214}),
    [](auto const& info) { return info.param.name; });

// Pairs each new detector with its estimate before any data. HDDM_W differs from the others: it
// reports -1 until a first sample arrives.
TEST(Drift, FreshDetectorsReportNothing) {
    std::vector<std::pair<std::unique_ptr<BaseDrift>, float>> cases;
    cases.emplace_back(std::make_unique<ADWIN>(), 0.0f);
    cases.emplace_back(std::make_unique<DDM>(), 0.0f);
    cases.emplace_back(std::make_unique<EDDM>(), 0.0f);
    cases.emplace_back(std::make_unique<FHDDM>(), 0.0f);
    cases.emplace_back(std::make_unique<HDDM_A>(), 0.0f);
    cases.emplace_back(std::make_unique<HDDM_W>(), -1.0f);
    for (auto const& [d, estimate] : cases) {
        EXPECT_FALSE(d->drift_detected());
        EXPECT_EQ(d->estimation(), estimate);
    }
}

// Garbage in (NaN, infinities, huge values) must not crash or trip the
// sanitizers, whatever the detectors make of it.
TEST(Drift, SurvivesNonFiniteInput) {
    // There are no expectations on results here; the test passes by running to the end. The finite
    // extremes of 1e38 stay within float range but overflow to infinity once squared in float.
    float const inf = std::numeric_limits<float>::infinity();
    std::vector<float> stream = {std::nanf(""), inf, -inf, 1e38f, -1e38f, 0.f, 1.f};
    for (int i = 0; i < 200; ++i) stream.push_back(i % 3 == 0 ? std::nanf("") : static_cast<float>(i % 2));
    std::vector<std::unique_ptr<BaseDrift>> all;
    // The settings are pushed to their small ends, such as a clock of 1, a warm start of 0 and
    // windows of 3 and 1, so that the detection code is reached early in a stream of only 207
    // values.
    all.push_back(std::make_unique<ADWIN>(0.002f, 1, 1, 0, 0));
    all.push_back(std::make_unique<DDM>());
    all.push_back(std::make_unique<EDDM>(0));
    all.push_back(std::make_unique<FHDDM>(3, 1e-7f, 1));
    all.push_back(std::make_unique<HDDM_A>(0.001f, 0.005f, true));
    all.push_back(std::make_unique<HDDM_W>(0.001f, 0.005f, 0.05f, true));
    for (auto& d : all)
        for (float x : stream) {
            d->update(x);
            (void)d->estimation();
        }
}

// ---- ADWIN --------------------------------------------------------------------

TEST(Adwin, HistogramAfterSixValues) {
    // Row 0 takes up to 5 buckets of one value each. The sixth insertion overflows it, so two of
    // them merge into one bucket in row 1 with total 1 + 1 = 2, leaving 4 behind. The rows then
    // hold 4 + 1 = 5 buckets covering 4 * 1 + 1 * 2 = 6 values, which is the width; n_buckets is 7
    // at that point and so is not the number of buckets held.
    ADWIN a;
    for (int i = 0; i < 6; ++i) a.update(1.0f);
    ASSERT_EQ(a.bucket_rows.size(), 2u);
    EXPECT_EQ(a.bucket_rows[0].count, 4);
    EXPECT_EQ(a.bucket_rows[1].count, 1);
    EXPECT_EQ(a.bucket_rows[1].get_total_at(0), 2.0f);
    EXPECT_EQ(a.n_buckets, 7);
    EXPECT_EQ(a.max_n_buckets, 6);
    EXPECT_EQ(a.width, 6);
    EXPECT_EQ(a.tick, 6);
}

TEST(Adwin, DetectionShrinksWindowThenResets) {
    ADWIN a;
    for (int i = 0; i < 1000; ++i) a.update(0.0f);
    // These are updates 1001 to 1023. None is a multiple of 32, so the change is already in the
    // window but no scan looks for it yet.
    for (int i = 1000; i < 1023; ++i) {
        a.update(1.0f);
        ASSERT_FALSE(a.drift_detected()) << "update " << i + 1;
    }
    a.update(1.0f);  // update 1024, the first cut scan after the change
    ASSERT_TRUE(a.drift_detected());
    // The cut drops old data only: the 24 ones seen so far stay, together with 32 of the zeros,
    // which is why the estimate is above 0.
    EXPECT_EQ(a.width, 56);
    EXPECT_EQ(a.n_detections, 1);
    EXPECT_GT(a.estimation(), 0.0f);
    // The reset is delayed to this update, so the value that arrives after a drift is the first of
    // the new window and width and tick are 1, not 0.
    a.update(1.0f);
    EXPECT_FALSE(a.drift_detected());
    EXPECT_EQ(a.width, 1);
    EXPECT_EQ(a.tick, 1);
    EXPECT_EQ(a.n_detections, 0);
}

TEST(Adwin, CutScanOnlyOnClockTicks) {
    // Until the first cut both detectors hold the same window, so the one
    // that scans every 32nd update sees the change at the next multiple of 32.
    auto stream = runs({{0.f, 100}, {1.f, 100}});
    ADWIN every(0.002f, 1);
    int const seen = first_update(every, stream, drifted);
    ASSERT_GT(seen, 100);
    // On an exact multiple of 32 both detectors would fire together and the formula below would be
    // one period too late: for 128 it gives 160. For a value such as 110 it gives (3 + 1) * 32 =
    // 128.
    ASSERT_NE(seen % 32, 0);
    ADWIN a;
    EXPECT_EQ(first_update(a, stream, drifted), (seen / 32 + 1) * 32);
}

TEST(Adwin, EqualityIgnoresWindowContents) {
    // a and b differ in the values they saw but agree in settings and counters, which is enough
    // for equality; c differs only in its first setting. One more update to a then breaks the tie
    // through the counters.
    ADWIN a, b, c(0.01f);
    for (int i = 0; i < 40; ++i) {
        a.update(0.0f);
        b.update(i % 2 ? 1.0f : 0.0f);
        c.update(0.0f);
    }
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    a.update(0.0f);
    EXPECT_FALSE(a == b);
}

TEST(Adwin, CloneCopiesTheHistogram) {
    ADWIN a;
    for (int i = 0; i < 1000; ++i) a.update(0.0f);
    std::unique_ptr<BaseDrift> c(a.clone());
    // operator== does not look at the window contents, so equality alone cannot prove that the
    // histogram was copied. The row count and the matching detections that follow do.
    auto& copy = dynamic_cast<ADWIN&>(*c);
    EXPECT_TRUE(copy == a);
    ASSERT_EQ(copy.bucket_rows.size(), a.bucket_rows.size());
    // The copy detects the change exactly like the source does.
    for (int i = 0; i < 24; ++i) {
        a.update(1.0f);
        copy.update(1.0f);
        EXPECT_EQ(copy.drift_detected(), a.drift_detected());
    }
    EXPECT_TRUE(a.drift_detected());
    EXPECT_EQ(copy.width, a.width);
}

// A clock below 1 and a bucket limit outside 1 to kMaxBuckets are refused by the constructor. The
// last line shows the smallest accepted values, with 0 allowed for the two remaining settings.
TEST(Adwin, RefusesUnusableSettings) {
    EXPECT_THROW(ADWIN(0.002f, 0), std::invalid_argument);
    EXPECT_THROW(ADWIN(0.002f, -3), std::invalid_argument);
    EXPECT_THROW(ADWIN(0.002f, 32, 0), std::invalid_argument);
    EXPECT_THROW(ADWIN(0.002f, 32, ADWIN::kMaxBuckets + 1), std::invalid_argument);
    EXPECT_NO_THROW(ADWIN(0.002f, 1, 1, 0, 0));
}

TEST(Adwin, SingleBucketRowsStillWork) {
    // With one bucket per row every insertion cascades merges up the rows.
    ADWIN a(0.002f, 1, 1, 1, 0);
    auto stream = runs({{0.f, 300}, {1.f, 300}});
    EXPECT_GT(first_update(a, stream, drifted), 300);
}

TEST(Adwin, CountersWrapAroundOnLongStreams) {
    ADWIN a;
    // Starting at the largest int32 value makes one update enough to cross the limit. Plain signed
    // overflow is undefined in C++, so the counters must be advanced in a way that defines the
    // wrap to the minimum.
    a.tick = std::numeric_limits<int32_t>::max();
    a.total_width = std::numeric_limits<int32_t>::max();
    a.update(1.0f);
    EXPECT_EQ(a.tick, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(a.total_width, std::numeric_limits<int32_t>::min());
}

// ---- DDM ------------------------------------------------------------------------

TEST(Ddm, WarmStartThenMinimumTracking) {
    DDM d;
    // The default warm start covers 30 updates, so the minima still hold their starting value of
    // -1 here. Update 31 is the first one tested and records them.
    for (int i = 0; i < 30; ++i) d.update(0.0f);
    EXPECT_EQ(d.p_min, -1.0f);  // nothing tested yet
    d.update(0.0f);
    EXPECT_EQ(d.p_min, 0.0f);
    EXPECT_EQ(d.s_min, 0.0f);
    EXPECT_EQ(d.ps_min, 0.0f);
    // After 31 zeros the minima are all 0, which leaves no tolerance: a single error lifts the
    // rate to 1/32 and counts as drift at once, without a warning before it.
    d.update(1.0f);
    EXPECT_TRUE(d.drift_detected());
    EXPECT_FALSE(d.warning_flag);
    d.update(0.0f);  // starts again from a count of 1
    EXPECT_FALSE(d.drift_detected());
    EXPECT_EQ(d.error_rate.n, 1.0f);
    EXPECT_EQ(d.estimation(), 0.0f);
}

TEST(Ddm, WarningBeforeDrift) {
    // A steady error rate followed by a rise warns before it drifts.
    DDM d;
    std::vector<float> stream;
    // One error in ten for 1000 values, then one in two. The nonzero base rate gives a nonzero
    // deviation, so there is room for a warning level below the drift level.
    for (int i = 0; i < 1000; ++i) stream.push_back(i % 10 == 0 ? 1.0f : 0.0f);
    for (int i = 0; i < 200; ++i) stream.push_back(i % 2 == 0 ? 1.0f : 0.0f);
    DDM w;
    int const warn_at = first_update(w, stream, warned<DDM>);
    int const drift_at = first_update(d, stream, drifted);
    EXPECT_GT(warn_at, 1000);
    EXPECT_GT(drift_at, warn_at);
}

TEST(Ddm, ValuesOutsideUnitRangeChangeNothing) {
    // A warm start of 0 lets the very first value reach the test. With p = 5, p(1-p) is -20 and
    // its root is NaN; comparisons with NaN are false, so neither the flags nor the minima move
    // from their starting values.
    DDM d0(0);
    d0.update(5.0f);  // p(1-p) < 0: NaN deviation
    EXPECT_FALSE(d0.drift_detected());
    EXPECT_FALSE(d0.warning_flag);
    EXPECT_EQ(d0.p_min, -1.0f);
    EXPECT_EQ(d0.ps_min, 1000000000.0f);
}

// ---- EDDM -----------------------------------------------------------------------

TEST(Eddm, OnlyExactOnesAreErrors) {
    EDDM e;
    // Errors are matched by equality with 1, not by a threshold: values just below and above 1
    // count as instances but leave the distance statistics empty.
    for (float x : {0.999f, 0.0f, 2.0f, 1.0001f}) e.update(x);
    EXPECT_EQ(e.n_instances, 4);
    EXPECT_EQ(e.n_errors, 0);
    EXPECT_EQ(e.distance_stats.mean_stats.n, 0.0f);
    e.update(1.0f);
    EXPECT_EQ(e.n_errors, 1);
    // The last error position starts at 0, so the first error at instance 5 records a distance of
    // 5, which as the only distance is also the mean.
    EXPECT_EQ(e.last_error_position, 5);
    EXPECT_EQ(e.estimation(), 5.0f);
}

TEST(Eddm, RatioTestWaitsForEnoughErrors) {
    // Distances alternate 10 and 30: from the third error on the ratio is
    // below beta, but the test only runs once more than 30 errors were seen.
    EDDM e;
    for (int error = 1; error <= 31; ++error) {
        int const gap = error % 2 == 1 ? 10 : 30;
        // Feeds gap - 1 zeros, so that with the 1 after them the distance between errors is
        // exactly gap.
        for (int i = 1; i < gap; ++i) e.update(0.0f);
        e.update(1.0f);
        if (error >= 3 && error <= 30) {
            // Recomputes the detector's ratio from its public statistics, mean plus two deviations
            // over the stored maximum. This shows that the level would already count as drift and
            // that only the error count holds the test back.
            float const m = e.distance_stats.mean_stats.mean + 2.0f * e.distance_stats.stddev();
            EXPECT_LT(m / e.m_max, e.beta) << "error " << error;
            EXPECT_FALSE(e.drift_detected() || e.warning_flag) << "error " << error;
        }
    }
    EXPECT_TRUE(e.drift_detected());
    EXPECT_EQ(e.n_errors, 31);
    e.update(1.0f);  // starts again
    EXPECT_EQ(e.n_errors, 1);
    EXPECT_EQ(e.n_instances, 1);
}

TEST(Eddm, RatioLevels) {
    // Regular distances of 10 give m = 10; the stored maximum sets the ratio.
    struct Case {
        float m_max;
        bool warning_before;
        bool warning, drift;
    };
    // With m = 10 the ratios are 10 / 10.4 = 0.96 (no flag), 10 / 10.8 = 0.93 (warning) and 10 /
    // 11.2 = 0.89 (drift). The last two cases differ only in the earlier warning flag and show
    // that the drift outcome leaves it as it was.
    for (Case c : {Case{10.4f, false, false, false}, Case{10.8f, false, true, false},
                   Case{11.2f, false, false, true}, Case{11.2f, true, true, true}}) {
        EDDM e;
        // Gives 40 errors, each 10 instances after the one before, so the deviation is 0 and the
        // more than 30 errors needed for the ratio test are there.
        for (int i = 0; i < 400; ++i) e.update(i % 10 == 9 ? 1.0f : 0.0f);
        ASSERT_EQ(e.m_max, 10.0f);
        // Set by hand between errors: the next error comes at the usual distance, so m stays 10
        // and only the ratio changes.
        e.m_max = c.m_max;
        e.warning_flag = c.warning_before;
        for (int i = 0; i < 10; ++i) e.update(i == 9 ? 1.0f : 0.0f);
        EXPECT_EQ(e.warning_flag, c.warning) << c.m_max;
        EXPECT_EQ(e.drift_detected(), c.drift) << c.m_max;
    }
}

TEST(Eddm, RisingDistanceOnlyRaisesTheMaximum) {
    // A warm start of 0 leaves the test active, so the missing flags come from the new maximum and
    // not from waiting. The distances run from 2 to 20, since the error itself adds one to gap.
    EDDM e(0);
    float previous = e.m_max;
    for (int gap = 1; gap < 20; ++gap) {
        for (int i = 0; i < gap; ++i) e.update(0.0f);
        e.update(1.0f);
        EXPECT_GT(e.m_max, previous);
        EXPECT_FALSE(e.drift_detected() || e.warning_flag);
        previous = e.m_max;
    }
}

TEST(Eddm, EqualityIgnoresInstanceCount) {
    EDDM a, b;
    a.update(0.0f);
    EXPECT_TRUE(a == b);
    // The 0 before it makes this error's distance 2 for a, while b has its error at distance 1.
    a.update(1.0f);
    b.update(1.0f);
    EXPECT_FALSE(a == b);  // different distances
}

// ---- FHDDM ----------------------------------------------------------------------

TEST(Fhddm, DefaultBound) {
    FHDDM f;
    // The bound is sqrt(ln(1 / delta) / (2 * window size)): ln(1e7) is about 16.118, divided by
    // 200 is 0.0806, and the root is 0.28388. The short bound uses the same formula with its own
    // size, hence 2 * 25 = 50, and stays 0 while the short window is off.
    EXPECT_NEAR(f.epsilon, 0.28388, 5e-6);
    EXPECT_EQ(f.epsilon_short, 0.0f);
    FHDDM s(100, 1e-7f, 25);
    EXPECT_NEAR(s.epsilon_short, std::sqrt(std::log(1e7) / 50), 1e-5);
}

TEST(Fhddm, WindowAndEstimation) {
    FHDDM f;
    for (int i = 0; i < 150; ++i) f.update(1.0f);
    EXPECT_EQ(f.window.size(), 99u);  // window_size - 1 between updates
    EXPECT_EQ(f.estimation(), 1.0f);
    // The window now has 72 ones in 100 values when tested, a fall of 0.28 from the best mean of 1
    // and just under the bound; the next zero makes it 0.29.
    for (int i = 0; i < 28; ++i) f.update(0.0f);
    EXPECT_FALSE(f.drift_detected());
    EXPECT_EQ(f.estimation(), 1.0f);  // the highest mean, not the current one
    f.update(0.0f);
    EXPECT_TRUE(f.drift_detected());
    f.update(0.0f);  // reset: the window starts again
    EXPECT_FALSE(f.drift_detected());
    EXPECT_EQ(f.window.size(), 1u);
    EXPECT_EQ(f.estimation(), 0.0f);
}

TEST(Fhddm, RefusesUnusableSizes) {
    EXPECT_THROW(FHDDM(0), std::invalid_argument);
    EXPECT_THROW(FHDDM(-5), std::invalid_argument);
    EXPECT_THROW(FHDDM(100, 1e-7f, -2), std::invalid_argument);
    // The smallest legal window: one value completes it and is dropped right after the test, so
    // nothing remains between updates.
    FHDDM one(1);
    one.update(1.0f);
    EXPECT_TRUE(one.window.empty());
    EXPECT_EQ(one.estimation(), 1.0f);
}

// ---- HDDM_A ---------------------------------------------------------------------

TEST(HddmA, RestartsAfterDrift) {
    HDDM_A h;
    for (int i = 0; i < 200; ++i) h.update(0.0f);
    for (int i = 0; i < 4; ++i) h.update(1.0f);
    ASSERT_TRUE(h.drift_detected());
    // The reset happens at the start of this update, so the value counts as the first of the new
    // run: n is 1 and the mean is 1.
    h.update(1.0f);
    EXPECT_FALSE(h.drift_detected());
    EXPECT_EQ(h.stats_total.n, 1.0f);
    EXPECT_EQ(h.estimation(), 1.0f);
}

TEST(HddmA, TwoSidedSeesAFall) {
    HDDM_A h(0.001f, 0.005f, true);
    auto stream = runs({{1.f, 200}, {0.f, 20}});
    EXPECT_GT(first_update(h, stream, drifted), 200);
}

// Differs from HDDM_W, whose equality leaves the warning flag out.
TEST(HddmA, EqualityIncludesWarningFlag) {
    HDDM_A a, b;
    a.warning_flag = true;
    EXPECT_FALSE(a == b);
}

// ---- HDDM_W ---------------------------------------------------------------------

TEST(HddmW, FirstValue) {
    HDDM_W h;
    h.update(1.0f);
    EXPECT_EQ(h.total_sample.ewma, 1.0f);
    // The squared weights after one value are 0.05 squared plus 0.95 squared, 0.0025 + 0.9025 =
    // 0.905. The bound is then sqrt(0.905 * ln(1000) / 2), about 1.768, and the two cutpoints are
    // 1 plus and 1 minus that.
    EXPECT_FLOAT_EQ(h.total_sample.weight_sq_sum, 0.905f);
    EXPECT_NEAR(h.incr_cutpoint, 2.768, 1e-3);
    EXPECT_NEAR(h.decr_cutpoint, -0.768, 1e-3);
    EXPECT_EQ(h.estimation(), 1.0f);
    // The first value sets the cutpoint, so the sample before the cut takes over the whole total
    // and the sample after it starts out empty.
    EXPECT_TRUE(h.incr_sample1 == h.total_sample);
    EXPECT_FALSE(h.incr_sample2.initialized);
}

TEST(HddmW, RestartsAfterDrift) {
    HDDM_W h;
    for (int i = 0; i < 200; ++i) h.update(0.0f);
    for (int i = 0; i < 14; ++i) h.update(1.0f);
    ASSERT_TRUE(h.drift_detected());
    h.update(0.5f);
    EXPECT_FALSE(h.drift_detected());
    EXPECT_EQ(h.estimation(), 0.5f);
    // Compares floats exactly, which relies on the detector computing its cutpoint with the same
    // expression and the same confidence of 0.001.
    EXPECT_EQ(h.incr_cutpoint, h.total_sample.ewma + HDDM_W::mcdiarmid_bound(h.total_sample.weight_sq_sum, 0.001f));
}

TEST(HddmW, EqualityIgnoresWarningFlag) {
    HDDM_W a, b;
    a.warning_flag = true;
    EXPECT_TRUE(a == b);
    a.incr_sample2.lambda_sq = 0.5f;
    EXPECT_FALSE(a == b);
}

// ---- persistence ------------------------------------------------------------------

TEST(DriftPersist, RecordIds) {
    // The ids are fixed as literals so that an edit to these records that alters an id fails here.
    EXPECT_EQ(StatsMean{}.get_struct_pack_id(), 0xF204C4C6u);
    EXPECT_EQ(StatsVar{}.get_struct_pack_id(), 0x82A7C04Cu);
    EXPECT_EQ(SampleInfo{}.get_struct_pack_id(), 0xBEB6E79Cu);
}

struct Image {
    std::string name;
    std::function<std::unique_ptr<BaseDrift>()> make;
    std::string hex;  // the whole root buffer
};

void PrintTo(Image const& i, std::ostream* os) { *os << i.name; }

class DriftImage : public ::testing::TestWithParam<Image> {};

// Fresh detectors, byte for byte: type code, metainfo, literal, payload.
TEST_P(DriftImage, FreshDetectorBytes) {
    Image const& image = GetParam();
    // Both sides go through hex() so that a mismatch prints as readable text. The expected text is
    // first parsed by unhex(), so its grouping into fields by spaces does not matter.
    EXPECT_EQ(ko::testing::hex(image.make()->serialize()), ko::testing::hex(unhex(image.hex)));
}

INSTANTIATE_TEST_SUITE_P(
    Golden, DriftImage,
    ::testing::Values(
        Image{"ADWIN", [] { return std::make_unique<ADWIN>(0.002f, 32, 5, 5, 10); },
              "71 64 92 1c  04  fd 11 01 01 01 01 0b 01 11 11 01 01 01 01 01 ff 00"
              "  6f 12 03 3b  20 00 00 00  05 00 00 00  05 00 00 00  0a 00 00 00  00"
              "  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
              "  00 00 00 00  00 00 00 00"},
        Image{"DDM", [] { return std::make_unique<DDM>(); },
              "e9 c8 95 28  04  fd 01 0b 11 0b 11 11 11 11 fd 11 11 ff ff 00"
              "  1e 00 00 00  00  00 00 40 40  00  00 00 00 40  00 00 80 bf  00 00 80 bf  28 6b 6e 4e"
              "  00 00 00 00  00 00 00 00"},
        Image{"EDDM", [] { return std::make_unique<EDDM>(); },
              "61 03 4a db  04  fd 01 0b 11 0b 11 01 01 01 11 fd 01 fd 11 11 ff 11 ff ff 00"
              "  1e 00 00 00  00  66 66 66 3f  00  33 33 73 3f  00 00 00 00  00 00 00 00  00 00 00 00"
              "  00 00 80 bf  01 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"},
        Image{"FHDDM", [] { return std::make_unique<FHDDM>(); },
              "5f 38 39 0a  04  fd 11 11 01 11 84 11 0b 01 11 11 11 ff 00"
              "  53 59 91 3e  00 00 00 00  64 00 00 00  95 bf d6 33  00  00  ff ff ff ff"
              "  00 00 00 00  00 00 00 00  00 00 00 00"},
        Image{"HDDM_A", [] { return std::make_unique<HDDM_A>(); },
              "0d 11 87 84  04  fd 11 0b 0b fd 11 11 ff fd 11 11 ff fd 11 11 ff 11 0b ff 00"
              "  6f 12 83 3a  00  00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
              "  00 00 00 00 00 00 00 00  0a d7 a3 3b  00"},
        Image{"HDDM_W", [] { return std::make_unique<HDDM_W>(); },
              "dd 4e 66 2c  04  fd 11 0b 0b 0b 11 11 11 11"
              "  fd 11 11 11 11 11 0b ff  fd 11 11 11 11 11 0b ff  fd 11 11 11 11 11 0b ff"
              "  fd 11 11 11 11 11 0b ff  fd 11 11 11 11 11 0b ff  ff 00"
              "  6f 12 83 3a  00  00  00  0a d7 a3 3b  28 6b 6e 4e  28 6b 6e ce  cd cc 4c 3d"
              "  00 00 80 bf  00 00 80 3f  cd cc 4c 3d  0b d7 23 3b  3d 0a 67 3f  00"
              "  00 00 80 bf  00 00 80 3f  cd cc 4c 3d  0b d7 23 3b  3d 0a 67 3f  00"
              "  00 00 80 bf  00 00 80 3f  cd cc 4c 3d  0b d7 23 3b  3d 0a 67 3f  00"
              "  00 00 80 bf  00 00 80 3f  cd cc 4c 3d  0b d7 23 3b  3d 0a 67 3f  00"
              "  00 00 80 bf  00 00 80 3f  cd cc 4c 3d  0b d7 23 3b  3d 0a 67 3f  00"}),
    [](auto const& info) { return info.param.name; });

TEST(DriftPersist, LoadedAdwinStartsWithAnEmptyHistogram) {
    ADWIN a(0.002f, 4, 7);
    for (int i = 0; i < 100; ++i) a.update(i % 4 == 0 ? 1.0f : 0.0f);
    ASSERT_EQ(a.width, 100);
    auto loaded = BaseDrift::deserialize(a.serialize());
    auto& b = dynamic_cast<ADWIN&>(*loaded);
    // 25 of the 100 values are ones, so the estimate is 0.25. It comes from the stored total and
    // width, which survive loading although the buckets do not.
    EXPECT_EQ(b.estimation(), a.total / 100.0f);
    EXPECT_EQ(b.width, 100);
    ASSERT_EQ(b.bucket_rows.size(), 1u);
    EXPECT_EQ(b.bucket_rows[0].count, 0);
    EXPECT_EQ(b.bucket_rows[0].max_size, 7);  // sized for the loaded setting, not the default 5
    // It keeps working: the stored part of the window can never be cut, but
    // the histogram fills and merges as usual.
    for (int i = 0; i < 2000; ++i) b.update(i < 1000 ? 0.0f : 1.0f);
    EXPECT_GT(b.bucket_rows.size(), 5u);
}

// The window length takes as few bytes as it needs, and byte 4 of the header tells which width is
// used. Three values fit in one byte; 300 exceeds 255 and needs two, which adds one byte to the
// total size.
TEST(DriftPersist, FhddmWindowLengthWidth) {
    // A window of 4 keeps up to 3 values between updates, so all three inputs are still there to
    // be stored.
    FHDDM small(4);
    for (float x : {1.0f, 0.0f, 1.0f}) small.update(x);
    std::string bytes = small.serialize();
    ASSERT_EQ(bytes.size(), 53u + 3 * 4);
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x04);
    EXPECT_EQ(static_cast<uint8_t>(bytes[35]), 3);  // window length
    EXPECT_EQ(get<float>(bytes, 36), 1.0f);
    EXPECT_EQ(get<float>(bytes, 40), 0.0f);
    EXPECT_EQ(get<float>(bytes, 44), 1.0f);

    FHDDM big(1000);
    for (int i = 0; i < 300; ++i) big.update(static_cast<float>(i % 2));
    bytes = big.serialize();
    EXPECT_EQ(bytes.size(), 53u + 1 + 300 * 4);
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x0C);
    EXPECT_EQ(get<uint16_t>(bytes, 35), 300);
    auto loaded = BaseDrift::deserialize(bytes);
    EXPECT_TRUE(*loaded == big);
}

// Stored values that would later crash or hang are refused when loading.
TEST(DriftPersist, RejectsUnusableStoredSettings) {
    struct Case {
        std::string name;
        std::string buffer;
        size_t offset;
        int32_t value;
    };
    FHDDM partly(5);
    for (int i = 0; i < 3; ++i) partly.update(0.0f);
    std::string const fhddm = partly.serialize();  // window of 3 values
    // Offsets count from the start of the root buffer. For ADWIN, 22 header bytes and a 4-byte
    // float come first, which puts the clock at 26 and the bucket limit at 30. For FHDDM the
    // window size is at 27, the length byte at 35 and three floats from 36 to 47; one more byte
    // follows, so the short window size is at 49. A window size of 3 is refused with 3 stored
    // values because at most size - 1 may remain between updates.
    for (Case const& c : {Case{"adwin clock 0", ADWIN().serialize(), 26, 0},
                          Case{"adwin clock < 0", ADWIN().serialize(), 26, -32},
                          Case{"adwin max_buckets 0", ADWIN().serialize(), 30, 0},
                          Case{"adwin max_buckets huge", ADWIN().serialize(), 30, 1 << 30},
                          Case{"fhddm window 0", fhddm, 27, 0},
                          Case{"fhddm window < 0", fhddm, 27, -100},
                          Case{"fhddm window no longer than its contents", fhddm, 27, 3},
                          Case{"fhddm short window below -1", fhddm, 36 + 3 * 4 + 1, -2}}) {
        std::string b = c.buffer;
        put<int32_t>(b, c.offset, c.value);
        EXPECT_THROW(BaseDrift::deserialize(b), ko::persist::load_error) << c.name;
    }
}

// A detector owned by another object is stored in place: presence byte, id
// with bit 0 clear, then the detector's members.
namespace {
struct Owner {
    std::unique_ptr<BaseDrift> detector;
    KO_PERSIST_MEMBERS(&Owner::detector);
};
}  // namespace

TEST(DriftPersist, NestedDetector) {
    Owner owner{std::make_unique<ADWIN>()};
    for (int i = 0; i < 50; ++i) owner.detector->update(1.0f);
    std::string const bytes = ko::persist::to_bytes(owner);
    std::string const root = owner.detector->serialize();
    // The last 58 bytes are 1 presence byte, 4 id bytes and the 53-byte ADWIN payload. Only the
    // payload is compared with the root form, whose own header takes 22 bytes. The id's first byte
    // is 70 here against 71 at the root, the cleared bit 0.
    std::string const tail = bytes.substr(bytes.size() - 58);
    EXPECT_EQ(ko::testing::hex(tail.substr(0, 5)), "01 70 64 92 1c");
    EXPECT_EQ(tail.substr(5), root.substr(22));

    Owner back;
    ko::persist::load_into(bytes, back);
    ASSERT_TRUE(back.detector);
    // Holds although the loaded histogram is empty, because ADWIN equality does not compare window
    // contents.
    EXPECT_TRUE(*back.detector == *owner.detector);

    std::string bad = bytes;
    // The payload begins 53 bytes before the end, and its first 4 bytes are the float ahead of the
    // clock. This shows that the settings are also checked for a detector inside another object.
    put<int32_t>(bad, bytes.size() - 53 + 4, 0);  // clock
    EXPECT_THROW(ko::persist::load_into(bad, back), ko::persist::load_error);
}

// A short window of 0 is taken: its test never fires, so the detector flags
// exactly where one without a short window does.
TEST(Fhddm, ShortWindowOfZeroNeverFires) {
    FHDDM zero(20, 1e-3f, 0);
    FHDDM off(20, 1e-3f, -1);
    // Dividing by a window size of 0 makes the bound infinite, and no finite fall of the mean can
    // reach it.
    EXPECT_EQ(zero.epsilon_short, std::numeric_limits<float>::infinity());
    // Two falls from ones to zeros, so the comparison also covers the updates after a reset and
    // not just the first drift.
    std::vector<float> const stream = runs({{1.f, 60}, {0.f, 30}, {1.f, 25}, {0.f, 40}});
    int drifts = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        zero.update(stream[i]);
        off.update(stream[i]);
        ASSERT_EQ(zero.drift_detected(), off.drift_detected()) << i;
        drifts += zero.drift_detected() ? 1 : 0;
        EXPECT_EQ(zero.mu_max_short, 0.0f);
    }
    // Guards against an empty success: two detectors that never flag would agree as well.
    EXPECT_GT(drifts, 0);

    std::string const bytes = zero.serialize();
    auto back = BaseDrift::deserialize(bytes);
    EXPECT_TRUE(*back == zero);
    EXPECT_EQ(back->serialize(), bytes);
    std::unique_ptr<BaseDrift> copy(zero.clone());
    EXPECT_TRUE(*copy == zero);

    ko::testing::expect_mutations_safe(bytes, [](std::string& b) {
        auto d = BaseDrift::deserialize(b);
        // A changed buffer that still loads must also be usable. 40 updates are twice the original
        // window of 20, enough to fill it and drop old values, and the resulting state must load
        // again after saving.
        for (int i = 0; i < 40; ++i) d->update(i % 4 == 0 ? 1.0f : 0.0f);
        BaseDrift::deserialize(d->serialize());
    }, 1500);

    // Below -1 stays refused, when constructed and when loaded.
    FHDDM stored(20, 1e-3f, 0);
    // Written straight to the field because the constructor throws for -2; this is how a buffer
    // with the refused value is produced for the load check.
    stored.short_window_size = -2;
    EXPECT_THROW(BaseDrift::deserialize(stored.serialize()), ko::persist::load_error);
}
