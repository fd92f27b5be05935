#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/gini_merit.hpp"
#include "algorithms/hoeffding_tree/hellinger_distance.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "algorithms/hoeffding_tree/info_gain.hpp"
#include "common/interrupt.hpp"
#include "hex_bytes.hpp"

namespace {

using HTC = HoeffdingTreeClassifier;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

input_data record(std::vector<float> numeric, std::vector<int64_t> categ = {}, float label = 0.0f) {
    input_data r;
    r.numeric = std::move(numeric);
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

HTC tree(float delta, float tau, int32_t grace, int32_t n_numeric, int32_t n_categorical, int32_t n_classes = 2,
         std::string method = "gini", std::string leaf = "mc") {
    return HTC(delta, tau, grace, n_numeric, n_categorical, n_classes, leaf, method);
}

// A stream on which the tree grows a categorical split at the root and numeric
// splits below it: the label depends on the category and, for category 1, on x0.
std::vector<input_data> mixed_stream(int n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<input_data> out;
    for (int i = 0; i < n; ++i) {
        const int64_t c = static_cast<int64_t>(rng() % 3);
        const float x0 = std::round(u(rng) * 20.0f) / 20.0f;
        const float x1 = u(rng);
        const float label = c == 0 ? 0.0f : c == 2 ? 1.0f : (x0 > 0.5f ? 1.0f : 0.0f);
        out.push_back(record({x0, x1}, {c, static_cast<int64_t>(rng() % 2)}, label));
    }
    return out;
}

HTC grown_tree(const std::string& method = "gini") {
    HTC t(0.5f, 1.0f, 10, 2, 2, 2, "mc", method);
    for (const auto& r : mixed_stream(400)) t.learn_one(r);
    return t;
}

std::vector<float> proba(HTC& t, const input_data& r) {
    output::Output out;
    t.predict_one(r, out);
    return {out.class_probabilities().begin(), out.class_probabilities().end()};
}


// ---- split criteria ---------------------------------------------------------------

TEST(HoeffdingCriteria, Ranges) {
    const struct {
        int32_t n_classes;
        float gini, info, hellinger;
    } cases[] = {
        {2, 0.5f, 1.0f, 1.0f},
        {4, 0.75f, 2.0f, 4.0f},
        {3, static_cast<float>(1.0 - 1.0 / 3), static_cast<float>(std::log2(3.0)),
         static_cast<float>(std::log2(3.0)) * static_cast<float>(std::log2(3.0))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GiniMerit::range(c.n_classes), c.gini) << c.n_classes;
        EXPECT_EQ(InfoGain::range(c.n_classes), c.info) << c.n_classes;
        EXPECT_EQ(HellingerDistance::range(c.n_classes), c.hellinger) << c.n_classes;
    }
}

TEST(HoeffdingCriteria, MeritsOfPartsTables) {
    const float h = std::sqrt(0.75f) - std::sqrt(0.25f);
    const struct {
        const char* name;
        PartsTable parts;
        int32_t n;
        float gini, info, hellinger;
    } cases[] = {
        {"one balanced part", {{0, {{0, 2}, {1, 2}}}}, 4, -0.5f, -1.0f, 0.0f},
        {"two mixed parts", {{0, {{0, 3}, {1, 1}}}, {1, {{0, 1}, {1, 3}}}}, 8, -0.375f,
         -(2 * 4 * -(0.75f * std::log2(0.75f) + 0.25f * std::log2(0.25f))) / 8, 2 * h * h},
        // Entries of count 0 (the threshold search leaves them behind) add
        // nothing: a clean split scores 0, not NaN.
        {"clean split with zero entries", {{0, {{0, 3}, {1, 0}}}, {1, {{0, 0}, {1, 5}}}}, 8, -0.0f, -0.0f, 2.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(GiniMerit::merit(c.parts, c.n), c.gini) << c.name;
        EXPECT_FLOAT_EQ(InfoGain::merit(c.parts, c.n), c.info) << c.name;
        EXPECT_FLOAT_EQ(HellingerDistance::merit(c.parts, c.n), c.hellinger) << c.name;
    }
    // Hellinger looks at labels 0 and 1 only.
    EXPECT_EQ(HellingerDistance::merit(PartsTable{{0, {{0, 3}, {1, 1}, {2, 50}}}, {1, {{0, 1}, {1, 3}, {5, 7}}}}, 1),
              HellingerDistance::merit(cases[1].parts, 8));
    // No parts: Gini is -0/n, Hellinger 0.
    EXPECT_TRUE(std::signbit(GiniMerit::merit(PartsTable{}, 5)));
    EXPECT_EQ(GiniMerit::merit(PartsTable{}, 5), 0.0f);
    EXPECT_EQ(HellingerDistance::merit(PartsTable{}, 5), 0.0f);
    // A label missing from every part leaves Hellinger without a distribution.
    EXPECT_TRUE(std::isnan(HellingerDistance::merit(PartsTable{{0, {{0, 4}}}}, 4)));
}

// The tree evaluates rows of per-class counts; they must score exactly as
// the equivalent parts table.
TEST(HoeffdingCriteria, CountRowsScoreAsPartsTables) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        const int32_t n_classes = 2 + static_cast<int32_t>(rng() % 4);
        const std::size_t n_parts = 1 + rng() % 5;
        std::vector<std::vector<int32_t>> rows(n_parts, std::vector<int32_t>(static_cast<std::size_t>(n_classes)));
        PartsTable table;
        int32_t n = 0;
        for (std::size_t p = 0; p < n_parts; ++p) {
            LabelCounts& part = table[static_cast<int64_t>(p) * 3];  // present even when it stays empty
            for (int32_t c = 0; c < n_classes; ++c) {
                const auto count = static_cast<int32_t>(rng() % 3 == 0 ? 0 : rng() % 50);
                rows[p][static_cast<std::size_t>(c)] = count;
                if (count != 0) part[c] = count;
                n += count;
            }
        }
        std::vector<const int32_t*> ptrs;
        for (const auto& r : rows) ptrs.push_back(r.data());
        const ClassCountRows dense{ptrs.data(), ptrs.size(), n_classes};
        const float g = GiniMerit::merit(table, n), i = InfoGain::merit(table, n);
        const float hd = HellingerDistance::merit(table, n);
        const float gd = GiniMerit::merit(dense, n), id = InfoGain::merit(dense, n);
        const float hdd = HellingerDistance::merit(dense, n);
        EXPECT_EQ(std::memcmp(&g, &gd, 4), 0) << round;
        EXPECT_EQ(std::memcmp(&i, &id, 4), 0) << round;
        if (!std::isnan(hd)) EXPECT_EQ(std::memcmp(&hd, &hdd, 4), 0) << round;
        else EXPECT_TRUE(std::isnan(hdd));
    }
}

TEST(HoeffdingCriteria, MajorityClassPrediction) {
    EXPECT_EQ(majority_class_pred({}, 4), std::vector<float>(4, 0.25f));
    EXPECT_EQ(majority_class_pred({{0, 1}, {2, 3}}, 3), (std::vector<float>{0.25f, 0.0f, 0.75f}));
    EXPECT_THROW(majority_class_pred({}, -1), std::length_error);
    EXPECT_THROW(majority_class_pred({{3, 1}}, 3), std::invalid_argument);
}

// ---- per-value tables ----------------------------------------------------------------

// A table against the ordered map it stands for, over streams of few and
// many distinct values, reading it (which merges its log) at random moments.
TEST(HoeffdingValueTable, HoldsWhatAnOrderedMapHolds) {
    std::mt19937 rng(5);
    for (int round = 0; round < 60; ++round) {
        const uint32_t spread = round % 3 == 0 ? 5 : round % 3 == 1 ? 300 : 1u << 30;
        const uint32_t classes = 1 + rng() % (round % 4 == 0 ? 200 : 3);
        ValueTable<float> floats;
        ValueTable<int64_t> ints;
        std::map<float, std::map<int32_t, int32_t>> want_floats;
        std::map<int64_t, std::map<int32_t, int32_t>> want_ints;
        const int n = static_cast<int>(rng() % 3000);
        for (int i = 0; i < n; ++i) {
            const auto label = static_cast<int32_t>(rng() % classes);
            const auto raw = static_cast<int64_t>(rng() % spread) - static_cast<int64_t>(spread / 2);
            const float x = static_cast<float>(raw) * 0.25f;
            floats.count(x, label);
            ++want_floats[x][label];
            ints.count(raw, label);
            ++want_ints[raw][label];
            if (rng() % 97 == 0) {
                ASSERT_EQ(floats.size(), want_floats.size()) << round << " " << i;
            }
        }
        const auto check = [&](const auto& table, const auto& want) {
            ASSERT_EQ(table.size(), want.size()) << round;
            std::size_t entries = 0;
            auto it = want.begin();
            table.each_value([&](auto key, auto group) {
                ASSERT_NE(it, want.end());
                EXPECT_EQ(key, it->first);
                std::map<int32_t, int32_t> got;
                for (const auto& e : group) got[e.label] = e.count;
                EXPECT_EQ(got, it->second) << round << " " << key;
                entries += group.size();
                ++it;
            });
            EXPECT_EQ(entries, table.entries().size());
        };
        check(floats, want_floats);
        check(ints, want_ints);
    }
}

// ---- construction ---------------------------------------------------------------

TEST(HoeffdingTree, ConstructionSetsShapeAndFields) {
    HTC t = tree(1e-7f, 0.05f, 200, 3, 2, 4);
    const dimensions d = t.get_dimensions();
    EXPECT_EQ(d.numeric_count, 3);
    EXPECT_EQ(d.categ_count, 2);
    EXPECT_EQ(d.text_count, -1);
    EXPECT_EQ(d.image_count, -1);
    EXPECT_EQ(t.categ_features, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(t.categ_stats.size(), 2u);
    EXPECT_EQ(t.numeric_stats.size(), 3u);
    EXPECT_EQ(t.split, Split(true, -1, 0.0f, std::numeric_limits<float>::min()));

    // A child keeps the field list and counts it is given.
    HTC child(0.1f, 0.1f, 5, 1, 3, 3, "mc", "gini", {2, 0}, {{1, 4}}, false);
    EXPECT_EQ(child.categ_features, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(child.class_count_map(), (LabelCounts{{1, 4}}));
}

// The refusal says the value, the setting and what it takes, and prints nothing.
TEST(HoeffdingTree, UnknownSplitMethodIsRefusedNamingTheChoices) {
    const std::string choices = " (HoeffdingTreeClassifier's splitMethod takes \"gini\", \"info_gain\" or \"hellinger\")";
    const std::pair<const char*, std::string> cases[] = {
        {"", "Unknown split method: the entry has no \"splitMethod\"" + choices},
        {"Gini", "Unknown split method: Gini" + choices},
        {"entropy", "Unknown split method: entropy" + choices},
    };
    for (const auto& [name, text] : cases) {
        testing::internal::CaptureStdout();
        try {
            tree(0.1f, 0.1f, 10, 1, 0, 2, name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(HoeffdingTree, UnworkableSizesAreRefused) {
    const struct {
        int32_t grace, n_numeric, n_categorical, n_classes;
    } cases[] = {
        {10, 1, 0, 0},  {10, 1, 0, -3},     {10, 1, 0, 1 << 20}, {10, -1, 0, 2},
        {10, 0, -1, 2}, {10, 1 << 20, 0, 2}, {-1, 1, 0, 2},
    };
    for (const auto& c : cases)
        EXPECT_THROW(tree(0.1f, 0.1f, c.grace, c.n_numeric, c.n_categorical, c.n_classes), std::invalid_argument)
            << c.grace << " " << c.n_numeric << " " << c.n_categorical << " " << c.n_classes;
    // A child's own lists must fit the shape too.
    EXPECT_THROW(HTC(0.1f, 0.1f, 5, 1, 2, 2, "mc", "gini", {2}, {}, false), std::invalid_argument);
    EXPECT_THROW(HTC(0.1f, 0.1f, 5, 1, 2, 2, "mc", "gini", {}, {{2, 1}}, false), std::invalid_argument);
}

// ---- learning and splitting -------------------------------------------------------

// Alternating labels on one numeric field whose two values separate them.
void feed_separable(HTC& t, int n) {
    for (int i = 0; i < n; ++i) t.learn_one(record({i % 2 ? 2.0f : 1.0f}, {}, static_cast<float>(i % 2)));
}

TEST(HoeffdingTree, DeltaDecidesWhetherTheBoundCanPass) {
    const struct {
        float delta;
        bool splits;
    } cases[] = {{0.0f, false}, {1.0f, true}, {1.5f, false}, {0.5f, true}};
    for (const auto& c : cases) {
        HTC t = tree(c.delta, 0.0f, 10, 1, 0);
        feed_separable(t, 40);
        EXPECT_EQ(!t.children.empty(), c.splits) << c.delta;
    }
}

TEST(HoeffdingTree, NumericSplitThresholdAndRouting) {
    for (const char* method : {"gini", "info_gain", "hellinger"}) {
        HTC t = tree(1.0f, 0.0f, 4, 1, 0, 2, method);
        feed_separable(t, 4);
        ASSERT_EQ(t.children.size(), 2u) << method;
        EXPECT_FALSE(t.split.is_categorical);
        EXPECT_EQ(t.split.feature, 0);
        EXPECT_EQ(t.split.threshold, 1.5f);
        EXPECT_EQ(t.children[0].class_count_map(), (LabelCounts{{0, 2}}));
        EXPECT_EQ(t.children[1].class_count_map(), (LabelCounts{{1, 2}}));
        EXPECT_EQ(t.children[0].samples_seen, 0);
        EXPECT_EQ(proba(t, record({1.5f})), (std::vector<float>{1.0f, 0.0f})) << method;
        EXPECT_EQ(proba(t, record({1.6f})), (std::vector<float>{0.0f, 1.0f})) << method;
        EXPECT_EQ(proba(t, record({kNaN})), (std::vector<float>{0.0f, 1.0f})) << method;
    }
}

TEST(HoeffdingTree, OptimalNumericSplitPicksTheCleanCut) {
    // Values 1, 2 of class 0 and 3, 4 of class 1: the clean cut at 2.5 scores
    // 0 (every other cut is negative) with each criterion's own merit.
    const struct {
        const char* method;
        float merit;
    } cases[] = {{"gini", 0.0f}, {"info_gain", 0.0f}, {"hellinger", 2.0f}};
    for (const auto& c : cases) {
        HTC t = tree(0.0f, 0.0f, 100, 1, 0, 2, c.method);
        for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) t.learn_one(record({v}, {}, v > 2.5f ? 1.0f : 0.0f));
        const Split s = t.get_optimal_numeric_split(0);
        EXPECT_EQ(s, Split(false, 0, 2.5f, c.merit)) << c.method << " " << s.threshold << " " << s.merit;
    }
    HTC t = tree(0.0f, 0.0f, 100, 2, 0);
    t.learn_one(record({1.0f, 5.0f}, {}, 0));
    EXPECT_EQ(t.get_optimal_numeric_split(1), Split(false, 1, -1.0f, -kInf));  // one value: no cut
    EXPECT_THROW(t.get_optimal_numeric_split(2), std::invalid_argument);
}

// The threshold search exactly as defined: every cut scored on its parts
// table, the last of the best scores kept.
// The field as an ordered map value -> label -> count, read without merging
// the table's log (so that the tree's next check still finds it unmerged).
std::map<float, LabelCounts> field_values(const HTC& t, int32_t feature) {
    const auto& table = t.numeric_stats[static_cast<std::size_t>(feature)];
    std::map<float, LabelCounts> values;
    for (const auto& e : table.merged()) values[e.key][e.label] += e.count;
    for (const auto& s : table.pending()) ++values[s.key][s.label];
    return values;
}

Split reference_numeric_split(const HTC& t, int32_t feature) {
    const std::map<float, LabelCounts> values = field_values(t, feature);
    PartsTable parts{{0, {}}, {1, {}}};
    for (const auto& [key, counts] : values)
        for (const auto& [label, count] : counts) parts[1][label] += count;
    float best = -kInf, threshold = -1.0f;
    for (auto it = values.begin(); std::next(it) != values.end(); ++it) {
        for (const auto& [label, count] : it->second) {
            parts[0][label] += count;
            parts[1][label] -= count;
        }
        const float m = t.split_method == "gini"        ? GiniMerit::merit(parts, t.samples_seen)
                        : t.split_method == "info_gain" ? InfoGain::merit(parts, t.samples_seen)
                                                        : HellingerDistance::merit(parts, t.samples_seen);
        if (m >= best) {
            best = m;
            threshold = (it->first + std::next(it)->first) * 0.5f;
        }
    }
    return Split(false, feature, threshold, best);
}

// The search skips cuts it can prove cannot win; it must still find exactly
// the score and cut that scoring every cut finds, ties and all.
TEST(HoeffdingTree, OptimalNumericSplitMatchesTheFullScan) {
    std::mt19937 rng(11);
    int compared = 0;
    for (const char* method : {"gini", "info_gain", "hellinger"}) {
        for (int32_t n_classes : {2, 3, 5, 7, 12}) {
            for (int round = 0; round < 12; ++round) {
                HTC t = tree(0.0f, 0.0f, 1 << 30, 3, 0, n_classes, method);
                const int n = 20 + static_cast<int>(rng() % 900);
                // Field 0: noisy step; field 1: few repeated values; field 2:
                // pure noise, where many cuts score alike.
                const float flip = static_cast<float>(rng() % 40) / 100.0f;
                std::uniform_real_distribution<float> u(0.0f, 1.0f);
                for (int i = 0; i < n; ++i) {
                    const float x = u(rng);
                    // Beyond 5 classes the step has a class per stair.
                    int32_t label = n_classes > 5 ? std::min(n_classes - 1, static_cast<int32_t>(x * n_classes))
                                    : x > 0.6f    ? 1 % n_classes
                                                  : 0;
                    if (u(rng) < flip) label = static_cast<int32_t>(rng() % static_cast<uint32_t>(n_classes));
                    t.learn_one(record({x, static_cast<float>(rng() % 7), std::round(u(rng) * 200)}, {},
                                       static_cast<float>(label)));
                }
                for (int32_t f = 0; f < 3; ++f) {
                    const Split fast = t.get_optimal_numeric_split(f);
                    const Split full = reference_numeric_split(t, f);
                    ASSERT_EQ(std::memcmp(&fast.threshold, &full.threshold, 4), 0)
                        << method << " classes " << n_classes << " field " << f << ": " << fast.threshold << " vs "
                        << full.threshold;
                    ASSERT_TRUE(std::memcmp(&fast.merit, &full.merit, 4) == 0 ||
                                (std::isnan(fast.merit) && std::isnan(full.merit)))
                        << method << " classes " << n_classes << " field " << f;
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, 3 * 5 * 12 * 3);
}

// The split check reads a large field without merging the samples logged
// since the field was last read: it must find what scoring the merged field
// finds, whatever those samples are (new values, values counted before with
// their labels or others, values beyond either end, a new largest label).
TEST(HoeffdingTree, ScanOverUnmergedSamplesMatchesTheFullScan) {
    std::mt19937 rng(23);
    int unmerged = 0;
    for (const char* method : {"gini", "info_gain", "hellinger"}) {
        for (int32_t n_classes : {2, 5, 7, 20}) {
            HTC t = tree(0.0f, 0.0f, 1 << 30, 3, 0, n_classes, method);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            int32_t labels = std::max(2, n_classes - 1);  // the last class comes later
            const auto learn = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    const float x = u(rng);
                    auto label = std::min(labels - 1, static_cast<int32_t>(x * static_cast<float>(labels)));
                    if (u(rng) < 0.1f) label = static_cast<int32_t>(rng() % static_cast<uint32_t>(labels));
                    // Field 1 repeats 400 values; field 2 reaches far out at times.
                    const float far = rng() % 50 == 0 ? (rng() % 2 ? 1e30f : -1e30f) : u(rng);
                    t.learn_one(record({x, std::round(u(rng) * 400.0f) / 4.0f, far}, {}, static_cast<float>(label)));
                }
            };
            learn(3000);
            for (int round = 0; round < 8; ++round) {
                for (int32_t f = 0; f < 3; ++f) t.get_optimal_numeric_split(f);
                if (round == 5) labels = n_classes;
                learn(1 + static_cast<int>(rng() % 150));
                for (int32_t f = 0; f < 3; ++f) {
                    const Split fast = t.get_optimal_numeric_split(f);
                    if (!t.numeric_stats[static_cast<std::size_t>(f)].pending().empty()) ++unmerged;
                    const Split full = reference_numeric_split(t, f);
                    ASSERT_EQ(std::memcmp(&fast.threshold, &full.threshold, 4), 0)
                        << method << " classes " << n_classes << " round " << round << " field " << f << ": "
                        << fast.threshold << " vs " << full.threshold;
                    ASSERT_EQ(std::memcmp(&fast.merit, &full.merit, 4), 0)
                        << method << " classes " << n_classes << " round " << round << " field " << f;
                }
            }
        }
    }
    // Gini and information gain up to 7 classes read the log unmerged.
    EXPECT_GE(unmerged, 2 * 3 * 8 * 3 / 2);
}

// The split check as defined, every candidate scored.
HTC::SplitDecision reference_decision(const HTC& t) {
    const auto merit = [&](const PartsTable& parts) {
        return t.split_method == "gini"        ? GiniMerit::merit(parts, t.samples_seen)
               : t.split_method == "info_gain" ? InfoGain::merit(parts, t.samples_seen)
                                               : HellingerDistance::merit(parts, t.samples_seen);
    };
    const float range = t.split_method == "gini"        ? GiniMerit::range(t.n_classes)
                        : t.split_method == "info_gain" ? InfoGain::range(t.n_classes)
                                                        : HellingerDistance::range(t.n_classes);
    const float n = static_cast<float>(t.samples_seen);
    const float epsilon = std::sqrt(range * range * std::log(1.0f / t.delta) / (2.0f * n));
    Split best(true, -1, -1.0f, merit(PartsTable{{0, t.class_count_map()}}));
    float second = -kInf;
    const auto consider = [&](const Split& c) {
        if (std::isnan(c.merit)) return;
        if (c.merit >= best.merit) {
            second = best.merit;
            best = c;
        } else {
            second = std::max(second, c.merit);
        }
    };
    for (const int32_t c : t.categ_features) {
        const auto& table = t.categ_stats[static_cast<std::size_t>(c)];
        if (table.size() < 2) continue;
        PartsTable parts;
        table.each_value([&](int64_t key, auto entries) {
            for (const auto& e : entries) parts[key][e.label] = e.count;
        });
        consider(Split(true, c, -1.0f, merit(parts)));
    }
    for (int32_t i = 0; i < t.n_numeric; ++i)
        if (t.numeric_stats[static_cast<std::size_t>(i)].size() >= 2) consider(t.get_optimal_numeric_split(i));
    return {best.feature != -1 && (best.merit - second > epsilon || t.tau > epsilon), best};
}

// The check bounds most fields instead of scoring them, and reads large
// fields without merging the samples logged since the last check; it must
// decide exactly as scoring every candidate does (on a twin that learns the
// same records, whose fields the reference merges), and pick the same split,
// over leaves of every kind and bounds of every width.
TEST(HoeffdingTree, SplitCheckDecidesAsScoringEveryCandidate) {
    std::mt19937 rng(17);
    int decided = 0, splits = 0;
    for (const char* method : {"gini", "info_gain", "hellinger"}) {
        for (int32_t n_classes : {2, 3, 5, 9, 20}) {
            for (int round = 0; round < 12; ++round) {
                // delta from almost 0 to 1 sweeps epsilon across the merit gaps.
                const float delta = std::pow(10.0f, -static_cast<float>(rng() % 12)) * (0.2f + 0.8f * (round % 2));
                const float tau = round % 3 == 0 ? 0.0f : round % 3 == 1 ? 0.01f : 0.2f;
                HTC t(delta, tau, 1 << 30, 5, 2, n_classes, "mc", method);
                HTC twin = t;
                std::uniform_real_distribution<float> u(0.0f, 1.0f);
                const float flip = static_cast<float>(rng() % 50) / 100.0f;
                const int n = 100 + static_cast<int>(rng() % 4000);
                for (int i = 0; i < n; ++i) {
                    // Fields 0 and 1 carry the label, 2 is noise, 3 repeats
                    // few values, 4 is often missing; category 0 carries it too.
                    const float x = u(rng), y = u(rng);
                    int32_t label = (n_classes > 5 ? static_cast<int32_t>(x * 7.0f) : x > 0.6f) + (y > 0.8f);
                    const int64_t c0 = static_cast<int64_t>(rng() % 3);
                    if (c0 == 2) label = 0;
                    label %= n_classes;
                    if (u(rng) < flip) label = static_cast<int32_t>(rng() % static_cast<uint32_t>(n_classes));
                    const float missing = rng() % 3 == 0 ? kNaN : u(rng);
                    const input_data r = record({x, y, u(rng), std::round(u(rng) * 6.0f), missing},
                                                {c0, static_cast<int64_t>(rng() % 4)}, static_cast<float>(label));
                    t.learn_one(r);
                    twin.learn_one(r);
                    if (i % 53 != 52) continue;
                    const auto fast = t.split_decision();
                    const auto full = reference_decision(twin);
                    ASSERT_EQ(fast.splits, full.splits) << method << " " << n_classes << " " << round << " at " << i;
                    ++decided;
                    if (!full.splits) continue;
                    ++splits;
                    EXPECT_EQ(fast.best.is_categorical, full.best.is_categorical);
                    EXPECT_EQ(fast.best.feature, full.best.feature);
                    EXPECT_EQ(std::memcmp(&fast.best.threshold, &full.best.threshold, 4), 0);
                    EXPECT_EQ(std::memcmp(&fast.best.merit, &full.best.merit, 4), 0);
                }
            }
        }
    }
    // Both outcomes were met often.
    EXPECT_GT(splits, decided / 10);
    EXPECT_LT(splits, decided * 9 / 10);
}

// The bound of a split check counts the samples a node has seen since it was
// created, not the class counts it inherited from its parent's split: a child
// whose best candidate leads by less than that bound does not split, however
// many samples its inherited counts hold.
TEST(HoeffdingTree, AChildsBoundCountsItsOwnSamplesOnly) {
    const float delta = 1e-7f;
    HTC child(delta, 0.0f, 1 << 30, 2, 0, 2, "mc", "info_gain", {}, LabelCounts{{0, 5000}, {1, 5000}}, false);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 400; ++i) {
        // Both fields carry the label, field 0 with 30% noise, field 1 with 36%.
        const float x = u(rng);
        const float f0 = u(rng) < 0.3f ? 1.0f - x : x;
        const float f1 = u(rng) < 0.36f ? 1.0f - x : x;
        child.learn_one(record({f0, f1}, {}, x > 0.5f ? 1.0f : 0.0f));
    }
    ASSERT_EQ(child.samples_seen, 400);
    const float best = std::max(child.get_optimal_numeric_split(0).merit, child.get_optimal_numeric_split(1).merit);
    const float second = std::min(child.get_optimal_numeric_split(0).merit, child.get_optimal_numeric_split(1).merit);
    const auto epsilon = [&](float n) { return std::sqrt(std::log(1.0f / delta) / (2.0f * n)); };  // range 1
    // The lead lies between the bounds of the own samples and of all counts.
    ASSERT_LT(best - second, epsilon(400.0f));
    ASSERT_GT(best - second, epsilon(10400.0f));
    EXPECT_FALSE(child.split_decision().splits);
}

TEST(HoeffdingTree, FieldsWithOneValueNeverSplit) {
    HTC t = tree(1.0f, 1.0f, 2, 1, 1);
    for (int i = 0; i < 50; ++i) t.learn_one(record({3.0f}, {9}, static_cast<float>(i % 2)));
    EXPECT_TRUE(t.children.empty());
}

TEST(HoeffdingTree, SameLabelLeavesDeferTheirCheck) {
    HTC t = tree(1.0f, 0.0f, 5, 1, 0);
    for (int i = 0; i < 12; ++i) t.learn_one(record({static_cast<float>(i)}, {}, 1.0f));
    EXPECT_TRUE(t.all_same_label);
    EXPECT_EQ(t.samples_since_check, 12);  // no check ran
    EXPECT_EQ(t.first_label, 1);
    t.learn_one(record({100.0f}, {}, 0.0f));  // first other label: the check runs at once
    EXPECT_FALSE(t.all_same_label);
    EXPECT_EQ(t.samples_since_check, 0);
    EXPECT_EQ(t.children.size(), 2u);
    EXPECT_EQ(t.split.threshold, 55.5f);
}

TEST(HoeffdingTree, GracePeriodZeroChecksEverySample) {
    HTC t = tree(0.0f, 0.0f, 0, 1, 0);  // delta 0: checks run, never split
    feed_separable(t, 3);
    EXPECT_EQ(t.samples_since_check, 0);
    EXPECT_TRUE(t.children.empty());
}

TEST(HoeffdingTree, CategoricalSplitGrowsAChildPerValue) {
    HTC t = tree(1.0f, 0.0f, 6, 0, 2, 3);
    // Field 0 decides the label, field 1 is noise.
    const int64_t values[] = {5, -2, 9, 5, -2, 9};
    for (int i = 0; i < 6; ++i) {
        const int64_t v = values[i];
        t.learn_one(record({}, {v, i % 2}, v == 5 ? 0.0f : v == -2 ? 1.0f : 2.0f));
    }
    ASSERT_EQ(t.children.size(), 3u);
    EXPECT_EQ(t.split, Split(true, 0, -1.0f, t.split.merit));
    // Children are indexed in value order and may no longer split on field 0.
    EXPECT_EQ(t.categ_split_to_child, (std::map<int64_t, int64_t>{{-2, 0}, {5, 1}, {9, 2}}));
    for (const auto& child : t.children) EXPECT_EQ(child.categ_features, (std::vector<int32_t>{1}));
    EXPECT_EQ(t.children[0].class_count_map(), (LabelCounts{{1, 2}}));

    // A value first met while predicting stops at the node...
    EXPECT_EQ(proba(t, record({}, {42, 0})), (std::vector<float>{2.0f / 6, 2.0f / 6, 2.0f / 6}));
    // ...and, while learning, becomes a new last child that starts empty.
    t.learn_one(record({}, {42, 0}, 2.0f));
    ASSERT_EQ(t.children.size(), 4u);
    EXPECT_EQ(t.categ_split_to_child.at(42), 3);
    EXPECT_EQ(t.children[3].class_count_map(), (LabelCounts{{2, 1}}));
    EXPECT_EQ(t.children[3].samples_seen, 1);
    EXPECT_EQ(t.samples_seen, 7);
}

TEST(HoeffdingTree, NumericFieldsSplitAgainDeeper) {
    HTC t = tree(1.0f, 0.0f, 4, 1, 0);
    // Class 1 lies in the middle band: two cuts of the same field separate it.
    for (int round = 0; round < 20; ++round)
        for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
            t.learn_one(record({v}, {}, v >= 3.0f && v <= 4.0f ? 1.0f : 0.0f));
    ASSERT_EQ(t.children.size(), 2u);
    bool deeper = false;
    for (const auto& child : t.children) deeper |= !child.children.empty() && child.split.feature == 0;
    EXPECT_TRUE(deeper);
    for (float v : {1.0f, 2.0f, 5.0f, 6.0f}) EXPECT_EQ(proba(t, record({v}))[0], 1.0f) << v;
    for (float v : {3.0f, 4.0f}) EXPECT_EQ(proba(t, record({v}))[1], 1.0f) << v;
}

TEST(HoeffdingTree, PredictionOutputs) {
    HTC t = tree(0.1f, 0.1f, 10, 1, 0, 3);
    output::Output out;
    out.add_class_probabilities(9.0f);  // replaced as a whole
    t.predict_one(record({0.0f}), out);
    EXPECT_EQ(std::vector<float>(out.class_probabilities().begin(), out.class_probabilities().end()),
              std::vector<float>(3, 1.0f / 3));
    EXPECT_EQ(out.predicted_class(), 0);  // ties go to the lowest class
    EXPECT_EQ(out.score(), 1.0f / 3);

    t.learn_one(record({0.0f}, {}, 2.0f));
    t.learn_one(record({0.0f}, {}, 1.0f));
    t.learn_one(record({0.0f}, {}, 2.0f));
    t.predict_one(record({0.0f}), out);
    EXPECT_EQ(out.predicted_class(), 2);
    EXPECT_EQ(out.score(), 1.0f / 3);  // always the probability of class 1
    EXPECT_EQ(t.predict_one_proba(std::vector<float>{0.0f}, {}), (std::vector<float>{0.0f, 1.0f / 3, 2.0f / 3}));
}

TEST(HoeffdingTree, UnknownLeafMethodFailsOnlyAtPrediction) {
    HTC t = tree(1.0f, 0.0f, 4, 1, 0, 2, "gini", "mean");
    feed_separable(t, 8);  // learning does not look at it
    EXPECT_EQ(t.children.size(), 2u);
    output::Output out;
    out.set_score(7.0f);
    const std::string before = t.serialize();
    testing::internal::CaptureStdout();
    EXPECT_THROW(t.predict_one(record({1.0f}), out), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown leaf prediction method: mean\n");
    EXPECT_EQ(out.score(), 7.0f);
    EXPECT_EQ(out.class_probabilities_size(), 0);
    EXPECT_EQ(t.serialize(), before);

    // The method is bound once, not compared at each prediction; a loaded or
    // copied tree binds it the same way.
    const auto loaded = Model::deserialize(before);
    const std::unique_ptr<Model> copy(t.clone());
    for (Model* m : {loaded.get(), copy.get()}) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(m->predict_one(record({1.0f}), out), std::runtime_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown leaf prediction method: mean\n");
    }
    HTC known = tree(1.0f, 0.0f, 4, 1, 0);
    feed_separable(known, 8);
    EXPECT_NO_THROW(Model::deserialize(known.serialize())->predict_one(record({1.0f}), out));
}

// ---- records the tree cannot take ---------------------------------------------------

TEST(HoeffdingTree, BadRecordsAreRefusedBeforeAnyChange) {
    HTC t = grown_tree();
    const std::string before = t.serialize();
    const struct {
        const char* what;
        input_data r;
        bool learning;
    } cases[] = {
        {"too few numeric", record({0.1f}, {0, 0}, 0.0f), true},
        {"too many numeric", record({0.1f, 0.2f, 0.3f}, {0, 0}, 0.0f), true},
        {"too few categorical", record({0.1f, 0.2f}, {1}, 0.0f), true},
        {"predict with too few categorical", record({0.1f, 0.2f}, {}, 0.0f), false},
        {"label 2 of 2 classes", record({0.1f, 0.2f}, {0, 0}, 2.0f), true},
        {"label -1", record({0.1f, 0.2f}, {0, 0}, -1.0f), true},
        {"NaN label", record({0.1f, 0.2f}, {0, 0}, kNaN), true},
        {"infinite label", record({0.1f, 0.2f}, {0, 0}, kInf), true},
    };
    for (const auto& c : cases) {
        if (c.learning) {
            EXPECT_THROW(t.check_record(c.r, true), std::invalid_argument) << c.what;
            EXPECT_THROW(t.learn_one(c.r), std::invalid_argument) << c.what;
        } else {
            output::Output out;
            EXPECT_THROW(t.predict_one(c.r, out), std::invalid_argument) << c.what;
        }
        EXPECT_EQ(t.serialize(), before) << c.what;
    }
    EXPECT_THROW(t.learn_one_with_label(std::vector<float>{0.1f}, std::vector<int64_t>{0, 0}, 0),
                 std::invalid_argument);
    EXPECT_THROW(t.learn_one_with_label(std::vector<float>{0.1f, 0.2f}, std::vector<int64_t>{0, 0}, 5),
                 std::invalid_argument);
    EXPECT_EQ(t.serialize(), before);

    // Labels truncate toward zero: -0.5 is class 0 and 1.9 class 1.
    t.learn_one(record({0.1f, 0.2f}, {0, 0}, -0.5f));
    t.learn_one(record({0.1f, 0.2f}, {0, 0}, 1.9f));
    EXPECT_EQ(t.samples_seen, 402);
}

TEST(HoeffdingTree, MissingNumericValuesAreNotCounted) {
    HTC t = tree(0.0f, 0.0f, 10, 2, 0);
    t.learn_one(record({kNaN, 1.0f}, {}, 1.0f));
    t.learn_one(record({-0.0f, 2.0f}, {}, 0.0f));
    t.learn_one(record({0.0f, 2.0f}, {}, 1.0f));
    EXPECT_EQ(t.numeric_stats[0].size(), 1u);  // -0.0 and 0.0 are one value, NaN is left out
    EXPECT_EQ(t.numeric_stats[1].size(), 2u);
    EXPECT_EQ(t.class_count_map(), (LabelCounts{{0, 1}, {1, 2}}));
}

// ---- values and counts at their limits -------------------------------------------------------

// The threshold of a two-valued field whose values carry one label each.
float threshold_between(float v, float w) {
    HTC t = tree(0.0f, 0.0f, 1 << 30, 1, 0);
    for (int i = 0; i < 2; ++i) {
        t.learn_one(record({v}, {}, 0.0f));
        t.learn_one(record({w}, {}, 1.0f));
    }
    return t.get_optimal_numeric_split(0).threshold;
}

// The threshold is the midpoint of two adjacent values, computed in single
// precision; where their sum overflows, or a value is infinite, it still
// parts them instead of becoming inf or NaN.
TEST(HoeffdingTree, ThresholdsPartHugeAndInfiniteValues) {
    constexpr float kMax = std::numeric_limits<float>::max();
    const auto halfway = [](float v, float w) { return static_cast<float>((double{v} + double{w}) / 2); };
    const struct {
        float v, w, threshold;
    } cases[] = {
        {1.0f, 2.0f, 1.5f},
        {-kMax, kMax, 0.0f},
        {2e38f, 3e38f, halfway(2e38f, 3e38f)},
        {-3e38f, -2e38f, halfway(-3e38f, -2e38f)},
        {0.75f * kMax, kMax, halfway(0.75f * kMax, kMax)},
        {1.0f, kInf, kMax},
        {kMax, kInf, kMax},
        {-kInf, -1.0f, -kMax},
        {-kInf, -kMax, -kInf},
        {-kInf, kInf, 0.0f},
    };
    for (const auto& c : cases) {
        const float t = threshold_between(c.v, c.w);
        EXPECT_EQ(t, c.threshold) << c.v << " " << c.w;
        EXPECT_TRUE(c.v <= t && !(c.w <= t)) << c.v << " " << c.w << ": " << t;
    }
    // Wherever the sum of two finite values does not overflow, the threshold
    // is (v + w) * 0.5 to the bit: subnormal, tiny, huge, either sign.
    std::mt19937 rng(23);
    for (int i = 0; i < 3000; ++i) {
        const auto random_float = [&] {
            float x;
            do {
                const uint32_t bits = static_cast<uint32_t>(rng());
                std::memcpy(&x, &bits, 4);
            } while (!std::isfinite(x));
            return x;
        };
        float v = random_float(), w = i % 3 == 0 ? std::nextafter(v, kInf) : random_float();
        if (w < v) std::swap(v, w);
        if (!(v < w) || !std::isfinite(v + w) || (v == 0 && w == 0)) continue;
        const float expected = (v + w) * 0.5f;
        const float t = threshold_between(v, w);
        ASSERT_EQ(std::memcmp(&t, &expected, 4), 0) << v << " " << w;
    }
}

// Values whose midpoints overflowed made thresholds that sent everything one
// way: the leaf split again at every check, one useless level each time. Now
// one split parts the labels and the children stay leaves.
TEST(HoeffdingTree, HugeValuesSplitOnceAndForAll) {
    const struct {
        const char* name;
        float low, high;
    } cases[] = {
        {"huge", 2e38f, 3e38f},
        {"huge negative", -3e38f, -2.5e38f},
        {"largest float and infinity", std::numeric_limits<float>::max(), kInf},
        {"both infinities", -kInf, kInf},
    };
    for (const auto& c : cases) {
        HTC t = tree(0.5f, 0.5f, 10, 1, 0);
        for (int i = 0; i < 600; ++i) t.learn_one(record({i % 2 ? c.high : c.low}, {}, static_cast<float>(i % 2)));
        ASSERT_EQ(t.children.size(), 2u) << c.name;
        for (const auto& child : t.children) EXPECT_TRUE(child.children.empty()) << c.name;
        EXPECT_EQ(proba(t, record({c.low}))[0], 1.0f) << c.name;
        EXPECT_EQ(proba(t, record({c.high}))[1], 1.0f) << c.name;
    }
}

// Counts stop at INT32_MAX instead of wrapping: a state grown to the limit
// writes what the loader takes back, and keeps learning and predicting.
TEST(HoeffdingTree, CountsSaturateAndTheirStateLoads) {
    constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
    HTC t = tree(0.0f, 0.0f, 1 << 30, 1, 1, 3);
    t.learn_one(record({0.5f}, {4}, 2.0f));
    // A tree that has seen about 2^31 samples, made without learning them all.
    t.samples_seen = kMaxCount - 2;
    t.samples_since_check = kMaxCount - 2;
    t.class_counts.set(2, kMaxCount - 2);
    ValueTable<float> numeric;
    numeric.append_loaded(0.5f, 2, kMaxCount - 2);
    t.numeric_stats[0] = numeric;
    ValueTable<int64_t> categ;
    categ.append_loaded(4, 2, kMaxCount - 2);
    t.categ_stats[0] = categ;
    for (int i = 0; i < 5; ++i) t.learn_one(record({0.5f}, {4}, 2.0f));
    EXPECT_EQ(t.samples_since_check, kMaxCount);  // one label so far: no check yet
    t.learn_one(record({0.25f}, {3}, 1.0f));
    EXPECT_EQ(t.samples_since_check, 0);
    EXPECT_EQ(t.samples_seen, kMaxCount);
    EXPECT_EQ(t.class_count_map(), (LabelCounts{{1, 1}, {2, kMaxCount}}));
    EXPECT_EQ(t.numeric_stats[0].find(0.5f)[0].count, kMaxCount);
    EXPECT_EQ(t.categ_stats[0].find(4)[0].count, kMaxCount);

    const std::string bytes = t.serialize();
    const auto loaded = Model::deserialize(bytes);
    EXPECT_EQ(loaded->serialize(), bytes);
    output::Output out;
    loaded->predict_one(record({0.5f}, {4}), out);
    EXPECT_EQ(out.predicted_class(), 2);
    loaded->learn_one(record({0.5f}, {4}, 2.0f));
    EXPECT_EQ(Model::deserialize(loaded->serialize())->serialize(), loaded->serialize());
}

#if defined(__GLIBC__)
std::size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

// Per-value statistics hold what was seen, not a row per class: learning
// with thousands of classes, and loading a small state that names the
// largest label everywhere, take memory in proportion to the data.
TEST(HoeffdingTree, MemoryFollowsTheDataNotTheClassCount) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "measures the heap through glibc's mallinfo2";
#else
    constexpr int32_t kClasses = HTC::kMaxClasses;
    constexpr int kFields = 64, kRecords = 2000;
    std::mt19937 rng(29);
    std::vector<input_data> records;
    for (int i = 0; i < kRecords; ++i) {
        input_data r = record({}, {}, static_cast<float>(rng() % kClasses));
        for (int f = 0; f < kFields; ++f) r.numeric.push_back(static_cast<float>(rng() % 100000));
        records.push_back(std::move(r));
    }
    std::size_t before = heap_in_use();
    {
        HTC t = tree(1e-9f, 0.0f, 1 << 30, kFields, 0, kClasses);
        for (const auto& r : records) t.learn_one(r);
        // A dense row per value would take kClasses * 4 bytes each.
        EXPECT_LT(heap_in_use() - before, std::size_t{100} * kRecords * kFields);
    }

    // A state of many values, each counting the largest label once.
    HTC crafted = tree(0.5f, 0.5f, 1 << 30, 1, 0, kClasses);
    ValueTable<float> values;
    for (int i = 0; i < 50000; ++i) values.append_loaded(static_cast<float>(i), kClasses - 1, 1);
    crafted.numeric_stats[0] = values;
    crafted.class_counts.set(kClasses - 1, 50000);
    crafted.samples_seen = 50000;
    const std::string bytes = crafted.serialize();
    before = heap_in_use();
    const auto loaded = Model::deserialize(bytes);
    EXPECT_LT(heap_in_use() - before, 8 * bytes.size());
    EXPECT_EQ(loaded->serialize(), bytes);
#endif
}

// ---- stored bytes, comparison, refused states ---------------------------------------------------

TEST(HoeffdingTreePersist, FreshTreeBytes) {
    HTC t(0.5f, 0.25f, 10, 1, 1, 2, "mc", "gini");
    const std::string literal =
        "fd 11 11 01 01 01 01 80 0c 80 0c 82 01 01 84 01 01 01 0b 84 82 03 82 01 01 84 82 11 82 01 01 01 "
        "fd 0b 01 11 11 85 85 ff 82 03 03 84 fb 81 fd 01 01 01 01 0b 0b 0b 85 85 ff ff";
    const std::string payload =
        "00 00 00 3f  00 00 80 3e  0a 00 00 00  01 00 00 00  01 00 00 00  02 00 00 00 "  // delta .. n_classes
        "02 6d 63  04 67 69 6e 69 "                                                       // "mc", "gini"
        "00  01 00 00 00 00 "                     // no class counts; categ_features [0]
        "00 00 00 00  ff ff ff ff  01 "           // samples_since_check, first_label, all_same_label
        "01 00  01 00  00 00 00 00 "              // one empty map each; samples_seen
        "01 00 00 00  ff ff ff ff  00 00 00 00  00 00 80 00 "  // split
        "00  00 "                                 // categ_split_to_child, children
        "01 00 00 00  01 00 00 00  ff ff ff ff  ff ff ff ff  00 00 01 00";  // dimensions
    const std::string expected = ko::testing::unhex("ef 7b 22 a5 04 " + literal + " 00 " + payload);
    EXPECT_EQ(t.serialize(), expected);
}

template <class T>
concept has_second_equality = requires(const T& t) { t.isSame(t); };

TEST(HoeffdingTreePersist, EqualityLooksIntoEveryChild) {
    const HTC a = grown_tree();
    HTC b = a;
    EXPECT_TRUE(a == b);
    b.children.back().learn_one(record({0.3f, 0.3f}, {2, 1}, 1.0f));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == *std::unique_ptr<Model>(tree(0.5f, 1.0f, 10, 2, 2).clone()));

    HTC c = a;
    c.delta = kNaN;  // a stored NaN equals the same NaN, and nothing else
    HTC d = c;
    EXPECT_TRUE(c == d);
    EXPECT_FALSE(c == a);

    // == is the trees' one equality (no second comparison that could disagree with it).
    EXPECT_FALSE(has_second_equality<HTC> || has_second_equality<HoeffdingTreeRegressor>);
}

TEST(HoeffdingTreePersist, WideTablesUseWiderLengths) {
    HTC t = tree(0.0f, 0.0f, 1000, 1, 0);
    for (int i = 0; i < 300; ++i) t.learn_one(record({static_cast<float>(i)}, {}, static_cast<float>(i % 2)));
    const std::string bytes = t.serialize();
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x0C);
    EXPECT_EQ(Model::deserialize(bytes)->serialize(), bytes);
}

TEST(HoeffdingTreePersist, InconsistentStateIsRefused) {
    HTC t(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini");
    for (int i = 0; i < 30; ++i) t.learn_one(record({static_cast<float>(i % 3), 1.0f}, {}, i % 3 == 0 ? 1.0f : 0.0f));
    ASSERT_EQ(t.children.size(), 2u);
    const struct {
        const char* what;
        void (*edit)(HTC&);
    } cases[] = {
        {"unknown split method", [](HTC& x) { x.split_method = "gain"; }},
        {"child with another class count",
         [](HTC& x) {
             x.children[1].n_classes = 3;
         }},
        {"numeric split field out of range", [](HTC& x) { x.split.feature = 2; }},
        {"numeric split with one child", [](HTC& x) { x.children.pop_back(); }},
        {"n_classes out of range", [](HTC& x) { x.n_classes = 0; x.class_counts = ClassCounts(); }},
        {"a node counting a label past its classes", [](HTC& x) { x.children[0].class_counts.set(2, 1); }},
        {"a value counting a label past the classes",
         [](HTC& x) {
             auto& table = x.children[1].numeric_stats[1];
             const auto entries = table.entries();
             table.append_loaded(entries.empty() ? 0.0f : entries.back().key + 1.0f, 2, 1);
         }},
        {"dimensions disagree with the fields", [](HTC& x) { x.n_numeric = 1; x.numeric_stats.pop_back(); }},
    };
    for (const auto& c : cases) {
        HTC bad = t;
        c.edit(bad);
        const std::string bytes = bad.serialize();
        EXPECT_THROW(Model::deserialize(bytes), ko::persist::load_error) << c.what;
    }
}

// ---- recorded streams ----------------------------------------------------------------------------
//
// Trees grown on streams of every kind of value the tables meet (many distinct
// values, few repeated ones, missing values, magnitudes from subnormal to near
// the float limit, categories), over several class counts and every criterion.
// The bytes at checkpoints and every prediction along the way are kept as
// hashes recorded from a build known to be right: any change in what the tree
// counts, when and where it splits, or what it writes shows here. (With
// KOLVANE_RECORD_STREAMS set in the environment the test prints the hashes
// of the build at hand instead of checking them.)
namespace recorded {

enum class Values { distinct, repeated, missing, magnitudes };

struct Stream {
    const char* name;
    Values values;
    int32_t n_numeric, n_categorical, n_classes;
    const char* method;
    float delta, tau;
    int32_t grace;
    int records;
    // FNV-1a of the bytes at a third, two thirds and the end; of every prediction.
    uint64_t bytes[3];
    uint64_t predictions;
};

uint64_t fnv(uint64_t h, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;
uint64_t fnv(const std::string& s) { return fnv(kFnvStart, s.data(), s.size()); }

// Exact from the generator's bits, whatever the standard library.
float unit(std::mt19937& rng) { return static_cast<float>(rng() >> 8) * 0x1p-24f; }

float value(Values kind, std::mt19937& rng) {
    const float u = unit(rng);
    switch (kind) {
        case Values::distinct: return u;
        case Values::repeated: return std::round(u * 9.0f) / 8.0f;
        case Values::missing: return rng() % 4 == 0 ? kNaN : std::round(u * 200.0f) / 100.0f;
        case Values::magnitudes: {
            // Sums of two values stay finite: |v| < 1.6e38.
            const uint32_t pick = rng() % 16;
            const float sign = rng() % 2 ? -1.0f : 1.0f;
            if (pick == 0) return sign * 0.0f;
            if (pick == 1) return sign * std::ldexp(u, -140);  // subnormal
            return sign * std::min(1.6e38f, std::ldexp(0.5f + u, static_cast<int>(rng() % 250) - 124));
        }
    }
    return u;
}

std::vector<input_data> records(const Stream& s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<input_data> out;
    for (int i = 0; i < s.records; ++i) {
        input_data r;
        for (int32_t f = 0; f < s.n_numeric; ++f) r.numeric.push_back(value(s.values, rng));
        for (int32_t f = 0; f < s.n_categorical; ++f) r.categ.push_back(static_cast<int64_t>(rng() % (3 + 4 * f)) - 1);
        // The label follows the first fields' ranks, with 10% noise.
        double score = 0.0;
        for (int32_t f = 0; f < std::min(s.n_numeric, 2); ++f) {
            const float x = r.numeric[static_cast<std::size_t>(f)];
            score += std::isnan(x) ? 0.25 : (x > 0.0f ? std::min(1.0, static_cast<double>(x)) : 0.0) / (f + 1);
        }
        if (s.n_categorical > 0) score += 0.3 * static_cast<double>(r.categ[0] + 1);
        auto label = static_cast<int32_t>(score * s.n_classes / 2.2) % s.n_classes;
        if (rng() % 10 == 0) label = static_cast<int32_t>(rng() % static_cast<uint32_t>(s.n_classes));
        r.label = static_cast<float>(label);
        out.push_back(std::move(r));
    }
    return out;
}

const Stream streams[] = {
    {"distinct, 2 classes, info_gain", Values::distinct, 4, 0, 2, "info_gain", 0.01f, 0.05f, 50, 6000,
     {0x18d1baa2b24c6b8eull, 0x3e899e45a6fad577ull, 0x618a87afb3b47cecull}, 0x9677dd680aee7337ull},
    {"distinct, 30 fields, gini", Values::distinct, 30, 0, 2, "gini", 0.01f, 0.05f, 100, 3000,
     {0x3a07081e5e656487ull, 0x9cd413f6ec013907ull, 0x49564588f7f9f4e1ull}, 0x98614a0570510550ull},
    {"repeated, 3 classes, gini", Values::repeated, 3, 1, 3, "gini", 0.05f, 0.05f, 30, 5000,
     {0x5ddad290983d661aull, 0xe3e6e5747de72e08ull, 0x1de2f92de05c0e13ull}, 0xeceeb340e7a8f1f8ull},
    {"repeated, 5 classes, hellinger", Values::repeated, 3, 0, 5, "hellinger", 0.05f, 0.05f, 30, 5000,
     {0xea12887ffdbed9d5ull, 0x0676f1955e6751b2ull, 0x47813b0a1d0575f6ull}, 0xbe9354b605be1d9eull},
    {"missing, 2 classes, hellinger", Values::missing, 3, 2, 2, "hellinger", 0.05f, 0.1f, 40, 5000,
     {0xedbd1e3c6b54ccdbull, 0xea15c0fabadb8e72ull, 0x10ccb860eef0c37dull}, 0xc73b05f5739e2874ull},
    {"missing, 7 classes, info_gain", Values::missing, 2, 1, 7, "info_gain", 0.1f, 0.05f, 40, 5000,
     {0xb05f4811a5b52035ull, 0x36b3d9047a66e860ull, 0xefdb17df125a3f02ull}, 0x7d6cb14f250f8e7cull},
    {"magnitudes, 3 classes, gini", Values::magnitudes, 3, 0, 3, "gini", 0.1f, 0.05f, 40, 5000,
     {0x6c7e214878230bf0ull, 0x0b8454ede0f0b6dfull, 0x44ce6df051b79044ull}, 0x8bd86e1ea7807055ull},
    {"magnitudes, 2 classes, info_gain", Values::magnitudes, 2, 1, 2, "info_gain", 0.1f, 0.05f, 40, 5000,
     {0x06690056627a384eull, 0x557560b3c1f1769cull, 0xb861ce9100dd67a5ull}, 0xa86de74402ca0c55ull},
    {"distinct, 5 classes, gini", Values::distinct, 5, 2, 5, "gini", 0.05f, 0.05f, 50, 8000,
     {0xd5dfe93779a22584ull, 0xfe5278c1896b1c98ull, 0xcb26d276612ee1ceull}, 0xcc1c412ccd44716aull},
    {"distinct, 5 classes, info_gain", Values::distinct, 4, 1, 5, "info_gain", 0.3f, 0.1f, 50, 8000,
     {0x78fa20118a9875ceull, 0x4c81d096763cd409ull, 0xdcdb403ffcfe5ef5ull}, 0xdaa9fd934dcb784dull},
    {"distinct, 7 classes, gini", Values::distinct, 6, 1, 7, "gini", 0.02f, 0.05f, 100, 10000,
     {0x0432c4ec97639542ull, 0x764fe70621831fdcull, 0xc7a0cc2651785f9bull}, 0x097e76c22e24ee1bull},
    {"distinct, 7 classes, info_gain", Values::distinct, 6, 2, 7, "info_gain", 0.3f, 0.1f, 100, 10000,
     {0xd2c037cdf821c904ull, 0x7f99dd482634c151ull, 0x347ad20d582fdfc4ull}, 0x5554d6f44015e5c9ull},
    {"repeated, 7 classes, gini", Values::repeated, 3, 2, 7, "gini", 0.05f, 0.05f, 40, 6000,
     {0xe6b5d1d76e5c3b6dull, 0x62fcb307b90c3b48ull, 0x7811228b269cdb40ull}, 0x98f1131a7a3e346full},
    {"distinct, 10 classes, gini", Values::distinct, 4, 2, 10, "gini", 0.1f, 0.05f, 60, 8000,
     {0x8f997c8b4183928dull, 0x9f2f91ab622c6748ull, 0x0f123c7ce0fdb469ull}, 0xadce82d9335186abull},
    {"distinct, 10 classes, info_gain", Values::distinct, 5, 1, 10, "info_gain", 0.5f, 0.2f, 60, 8000,
     {0x2889a520e738d22aull, 0x393de9ef55ed96dfull, 0x571f5bc4366f03d8ull}, 0x4118c4c8550bbba8ull},
    {"magnitudes, 10 classes, info_gain", Values::magnitudes, 3, 1, 10, "info_gain", 0.5f, 0.2f, 40, 6000,
     {0x5c24f07f62691ea8ull, 0x7e5cbf88cd3927d4ull, 0x8adc3ba927d95815ull}, 0x421d622e07e5bae6ull},
    {"distinct, 40 classes, gini", Values::distinct, 3, 1, 40, "gini", 0.2f, 0.1f, 60, 6000,
     {0xd0612909383d7577ull, 0xc7f25a8078958f91ull, 0xeb1ba5922fe951d3ull}, 0x21f7b875e43aa2c6ull},
    {"repeated, 300 classes, info_gain", Values::repeated, 2, 1, 300, "info_gain", 0.5f, 0.5f, 80, 5000,
     {0x9cf26332a5bf978aull, 0x7922c54f6e197c61ull, 0xc9c64a066da5c2b0ull}, 0x865e87a7856df210ull},
    {"distinct, 300 classes, gini", Values::distinct, 2, 0, 300, "gini", 0.5f, 0.2f, 50, 4000,
     {0x5131ad543b98d71aull, 0x70a5a70b7f5c7a06ull, 0x7d264daf75ac9af9ull}, 0xe2a1a7a3d186552cull},
};

}  // namespace recorded

// Each stream is learned prequentially by one tree throughout and by a second
// one that is saved and loaded at every checkpoint: both must predict and
// write exactly what was recorded.
TEST(HoeffdingTreeStreams, PredictionsAndBytesAreAsRecorded) {
    bool print = std::getenv("KOLVANE_RECORD_STREAMS") != nullptr;
    for (const auto& s : recorded::streams) {
        SCOPED_TRACE(s.name);
        const auto data = recorded::records(s, 1234);
        auto a = std::make_unique<HTC>(s.delta, s.tau, s.grace, s.n_numeric, s.n_categorical, s.n_classes, "mc",
                                       s.method);
        std::unique_ptr<Model> b(a->clone());
        uint64_t predictions = recorded::kFnvStart;
        uint64_t bytes[3] = {};
        std::size_t splits = 0;
        output::Output out_a, out_b;
        for (int i = 0; i < s.records; ++i) {
            a->predict_one(data[static_cast<std::size_t>(i)], out_a);
            b->predict_one(data[static_cast<std::size_t>(i)], out_b);
            ASSERT_EQ(out_a.SerializeAsString(), out_b.SerializeAsString()) << "record " << i;
            for (const float p : out_a.class_probabilities()) predictions = recorded::fnv(predictions, &p, 4);
            const int32_t cls = out_a.predicted_class();
            predictions = recorded::fnv(predictions, &cls, 4);
            a->learn_one(data[static_cast<std::size_t>(i)]);
            b->learn_one(data[static_cast<std::size_t>(i)]);
            for (int k = 0; k < 3; ++k) {
                if (i + 1 != (k + 1) * s.records / 3) continue;
                const std::string image = a->serialize();
                ASSERT_EQ(b->serialize(), image) << "record " << i;
                bytes[k] = recorded::fnv(image);
                b = Model::deserialize(image);
            }
        }
        ko::persist::for_each_node(*a, [&](const HTC& n) { splits += !n.children.empty(); });
        EXPECT_GT(splits, 2u);
        if (print) {
            using ull = unsigned long long;
            std::printf("    {\"%s\", ..., {0x%016llxull, 0x%016llxull, 0x%016llxull}, 0x%016llxull},  // %zu splits\n",
                        s.name, ull{bytes[0]}, ull{bytes[1]}, ull{bytes[2]}, ull{predictions}, splits);
            continue;
        }
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bytes[k], s.bytes[k]) << "checkpoint " << k;
        EXPECT_EQ(predictions, s.predictions);
    }
}

// The host's check (Ctrl-C) stops the work at its call number `stop_at`
// (counting from 1 after `passed` was reset); 0 never stops.
int stop_at = 0;
int passed = 0;
void count_and_stop() {
    if (++passed == stop_at) throw ko::interrupted{};
}

// A split check over thousands of fields may run for seconds (65,536 fields:
// some 15 s). In the model of the host's call it stops on Ctrl-C, leaving the
// tree as it was before the record, which can then be learned again.
TEST(HoeffdingTreeClassifier, ALongSplitCheckStopsLeavingTheTreeAsItWas) {
    constexpr int32_t kFields = 4096;
    for (const char* criterion : {"gini", "info_gain"}) {
        SCOPED_TRACE(criterion);
        HoeffdingTreeClassifier tree(0.01f, 0.05f, 10, kFields, 0, 2, "mc", criterion);
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        const auto record = [&](int i) {
            input_data r;
            r.numeric.resize(kFields);
            for (float& v : r.numeric) v = uniform(gen);
            r.label = static_cast<float>(i % 2);
            return r;
        };
        for (int i = 0; i < 9; ++i) tree.learn_one(record(i));
        const input_data tenth = record(9);  // brings the leaf to its check
        const std::string before = tree.serialize();
        HoeffdingTreeClassifier whole(tree);
        whole.learn_one(tenth);
        ko::set_interrupt_check(&count_and_stop);
        for (const int at : {1, 3}) {
            passed = 0;
            stop_at = at;
            EXPECT_THROW(tree.learn_one(tenth), ko::interrupted);
            EXPECT_EQ(tree.serialize(), before) << "stopped at " << at;
        }
        stop_at = 0;
        tree.learn_one(tenth);
        ko::set_interrupt_check(nullptr);
        EXPECT_EQ(tree.serialize(), whole.serialize());
    }
}

}  // namespace
