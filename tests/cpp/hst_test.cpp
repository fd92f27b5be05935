#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/hst/hst.hpp"
#include "common/model.hpp"
#include "mutation.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using Limits = std::vector<std::pair<float, float>>;

Limits unit_box(std::size_t n) { return Limits(n, {0.0f, 1.0f}); }

input_data numeric_record(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

std::unique_ptr<HSTBranch> leaf(float reference_mass) {
    return std::make_unique<HSTBranch>(nullptr, nullptr, 0, 0.0f, 0.0f, reference_mass);
}

TEST(HalfSpaceTrees, RefusesConfigurationsThatCannotWork) {
    const struct {
        const char* name;
        int32_t n_trees, height, window_size;
        std::size_t features;
    } cases[] = {
        {"no trees", 0, 3, 10, 2},
        {"negative tree count", -2, 3, 10, 2},
        {"negative height", 2, -1, 10, 2},
        {"no feature", 2, 3, 10, 0},
        {"more nodes than memory allows", 1000, 20, 10, 2},
        {"height beyond any tree", 1, 31, 10, 2},
        {"the largest height and tree count", std::numeric_limits<int32_t>::max(), 30, 10, 2},
        // Each would take hours to build.
        {"height 20 over 100,000 features", 1, 20, 10, 100000},
        {"25 trees of height 15 over 10,000 features", 25, 15, 250, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(HalfSpaceTrees::check_configuration(c.n_trees, c.height, c.features), std::invalid_argument);
        EXPECT_THROW(HalfSpaceTrees(c.n_trees, c.height, c.window_size, unit_box(c.features)), std::invalid_argument);
    }
    EXPECT_THROW(HalfSpaceTrees(1, 2, 10, {{0, 1}, {1, 0}}), std::invalid_argument);
    EXPECT_THROW(HalfSpaceTrees(1, 2, 10, {{0, 1}, {std::nanf(""), 1}}), std::invalid_argument);
    const struct {
        int32_t n_trees, height;
        std::size_t features;
        const char* message;
    } messages[] = {
        {2, 3, 0, "HalfSpaceTrees needs at least one numeric feature, it has 0"},
        // A build names its own limit, also for shapes beyond what a stored
        // state may hold.
        {64, 20, 2, "HalfSpaceTrees of 64 trees of height 20 would exceed 4194304 nodes"},
        {1, 31, 2, "HalfSpaceTrees of 1 trees of height 31 would exceed 4194304 nodes"},
        {512, 13, 1, "HalfSpaceTrees of 512 trees of height 13 would exceed 4194304 nodes"},
        {1, 20, 100000,
         "HalfSpaceTrees of 2097151 nodes over 100000 features would cost more than 1073741824 nodes x features to "
         "build"},
    };
    for (const auto& c : messages) {
        try {
            HalfSpaceTrees::check_configuration(c.n_trees, c.height, c.features);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(HalfSpaceTrees, TakesEveryConfigurationARealModelUses) {
    const struct {
        const char* name;
        int32_t n_trees, height;
        std::size_t features;
    } cases[] = {
        {"25 trees of height 15 over 30 features", 25, 15, 30},
        {"25 trees of height 12 over 30 features", 25, 12, 30},
        {"10 trees of height 8 over 784 features", 10, 8, 784},
        {"25 trees of height 15 over 600 features", 25, 15, 600},
        {"one tree at the node limit, over 256 features", 1, 21, 256},
        {"the node limit over one feature", 128, 14, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(HalfSpaceTrees::check_configuration(c.n_trees, c.height, c.features));
    }
    // One feature or one tree more than the last ones, and the budget is exceeded.
    EXPECT_THROW(HalfSpaceTrees::check_configuration(1, 21, 257), std::invalid_argument);
    EXPECT_THROW(HalfSpaceTrees::check_configuration(129, 14, 1), std::invalid_argument);
}

TEST(HalfSpaceTrees, FormsTheWindowCountOverAllTreesIn64Bits) {
    // n_trees x window_size beyond int32: a wrapped count made the scale 0
    // or negative, and the scores -inf or up to 2. With every node holding a
    // whole window's mass the score is 1 - 1 = 0; with no mass, 1.
    const struct {
        int32_t n_trees, window_size;
    } cases[] = {{2, 1 << 30}, {4, 1 << 30}, {3, std::numeric_limits<int32_t>::max()}, {100, 50000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_trees) + " trees, window " + std::to_string(c.window_size));
        HalfSpaceTrees m(c.n_trees, 1, c.window_size, unit_box(2));
        EXPECT_EQ(m.score_scale, static_cast<float>(static_cast<double>(c.n_trees) * c.window_size * 3.0));
        m.in_first_window = false;
        const float values[] = {0.5f, 0.5f};
        std::vector<float> fs(2, 0.0f);
        EXPECT_EQ(m.predict_one_fs(values, fs), 1.0f);
        for (const auto& tree : m.trees)
            ko::persist::for_each_node(*tree, [&](HSTBranch& n) { n.reference_mass = static_cast<float>(c.window_size); });
        fs.assign(2, 0.0f);
        const float score = m.predict_one_fs(values, fs);
        EXPECT_GE(score, -1e-6f);
        EXPECT_LE(score, 1e-6f);
    }
}

TEST(HalfSpaceTrees, BuildsTheSameSeededTreesEveryTime) {
    // Two trees of height 2 over the unit cube, from the engine seeded with 1:
    // feature and threshold (bit pattern) of each internal node in pre-order.
    const struct {
        int tree;
        const char* path;
        int32_t feature;
        uint32_t threshold_bits;
    } golden[] = {
        {0, "", 0, 0x3f2dcdf2}, {0, "L", 1, 0x3e9b4665}, {0, "R", 2, 0x3f202143},
        {1, "", 1, 0x3f037abc}, {1, "L", 0, 0x3e3febdb}, {1, "R", 2, 0x3e1f1e3a},
    };
    const HalfSpaceTrees m(2, 2, 10, unit_box(3));
    ASSERT_EQ(m.trees.size(), 2u);
    for (const auto& g : golden) {
        SCOPED_TRACE(std::to_string(g.tree) + g.path);
        const HSTBranch* node = m.trees[static_cast<std::size_t>(g.tree)].get();
        for (const char* p = g.path; *p != '\0'; ++p) node = (*p == 'L' ? node->left : node->right).get();
        ASSERT_FALSE(node->is_leaf());
        EXPECT_EQ(node->feature, g.feature);
        EXPECT_EQ(std::bit_cast<uint32_t>(node->threshold), g.threshold_bits);
        if (*g.path == '\0') continue;
        for (const HSTBranch* child : {node->left.get(), node->right.get()}) {
            EXPECT_TRUE(child->is_leaf());
            EXPECT_EQ(child->feature, 0);
            EXPECT_EQ(child->threshold, 0.0f);
        }
    }
    EXPECT_TRUE(m == HalfSpaceTrees(2, 2, 10, unit_box(3)));
    EXPECT_FALSE(m == HalfSpaceTrees(2, 1, 10, unit_box(3)));
    EXPECT_EQ(m.stop_mass, 1.0f);
    EXPECT_EQ(m.score_scale, 2.0f * 10.0f * 7.0f);
    EXPECT_EQ(m.get_dimensions().numeric_count, 3);
}

TEST(HalfSpaceTrees, TreeBuildingDrawsThreeValuesPerSplitAndRestoresTheBox) {
    Limits box = {{-1.0f, 3.0f}, {0.0f, 0.5f}};
    const Limits original = box;
    std::minstd_rand0 engine(1);
    const auto tree = HalfSpaceTrees::make_padded_tree(box, 3, 0.15f, engine);
    EXPECT_EQ(box, original);
    std::minstd_rand0 expected(1);
    expected.discard(3 * 7);  // a feature draw of two values and a threshold draw, per internal node
    EXPECT_EQ(engine, expected);

    // Every threshold lies inside the padded span of its box.
    std::function<void(const HSTBranch&, Limits)> check = [&](const HSTBranch& node, Limits b) {
        if (node.is_leaf()) return;
        const auto [low, high] = b[static_cast<std::size_t>(node.feature)];
        const float pad = 0.15f * (high - low);
        EXPECT_GE(node.threshold, low + pad);
        EXPECT_LE(node.threshold, high - pad);
        Limits l = b, r = b;
        l[static_cast<std::size_t>(node.feature)].second = node.threshold;
        r[static_cast<std::size_t>(node.feature)].first = node.threshold;
        check(*node.left, l);
        check(*node.right, r);
    };
    check(*tree, original);

    // Height 0 is a single leaf and draws nothing.
    std::minstd_rand0 untouched(1);
    EXPECT_TRUE(HalfSpaceTrees::make_padded_tree(box, 0, 0.15f, untouched)->is_leaf());
    EXPECT_EQ(untouched, std::minstd_rand0(1));
}

TEST(HalfSpaceTrees, RoutesEqualAndNaNValuesRight) {
    HSTBranch node(leaf(0), leaf(0), 1, 0.5f, 0, 0);
    const struct {
        float value;
        bool left;
    } cases[] = {{0.49f, true}, {0.5f, false}, {0.51f, false}, {std::nanf(""), false}, {-INFINITY, true}};
    for (const auto& c : cases) {
        const float values[] = {0.9f, c.value};
        EXPECT_EQ(node.next(values), c.left ? node.left.get() : node.right.get()) << c.value;
    }
}

TEST(HalfSpaceTrees, WindowsTumbleAfterWindowSizeRecords) {
    HalfSpaceTrees m(3, 2, 4, unit_box(2));
    const input_data r = numeric_record({0.3f, 0.6f});
    for (int i = 0; i < 3; ++i) m.learn_one(r);
    EXPECT_EQ(m.window_count, 3);
    EXPECT_TRUE(m.in_first_window);
    for (const auto& tree : m.trees) {
        EXPECT_EQ(m.window_mass_of(*tree), 3.0f);
        EXPECT_EQ(m.reference_mass_of(*tree), 0.0f);
    }
    // Still the first window: score 0 and one zero per numeric value.
    output::Output out;
    out.add_feature_score(9.0f);
    m.predict_one(numeric_record({0.1f, 0.1f}), out);
    EXPECT_EQ(out.score(), 0.0f);
    EXPECT_EQ(std::vector<float>(out.feature_score().begin(), out.feature_score().end()), std::vector<float>(2, 0.0f));

    m.learn_one(r);
    EXPECT_EQ(m.window_count, 0);
    EXPECT_FALSE(m.in_first_window);
    for (const auto& tree : m.trees) {
        EXPECT_EQ(m.window_mass_of(*tree), 0.0f);
        EXPECT_EQ(m.reference_mass_of(*tree), 4.0f);
        // The path of r holds the whole window's mass, the other side none.
        const HSTBranch* taken = tree->next(r.numeric);
        const HSTBranch* other = taken == tree->left.get() ? tree->right.get() : tree->left.get();
        EXPECT_EQ(m.reference_mass_of(*taken), 4.0f);
        EXPECT_EQ(m.reference_mass_of(*other), 0.0f);
    }
    // The next window ends after another four records, all on the other
    // side of the first tree's root: r's side is left without mass.
    const input_data s = numeric_record({0.9f, 0.9f});
    const HSTBranch& root = *m.trees[0];
    ASSERT_NE(root.next(r.numeric), root.next(s.numeric));
    for (int i = 0; i < 3; ++i) m.learn_one(s);
    EXPECT_EQ(m.reference_mass_of(root), 4.0f);
    EXPECT_EQ(m.reference_mass_of(*root.next(r.numeric)), 4.0f);
    m.learn_one(s);
    EXPECT_EQ(m.window_count, 0);
    EXPECT_EQ(m.reference_mass_of(*root.next(s.numeric)), 4.0f);
    EXPECT_EQ(m.reference_mass_of(*root.next(r.numeric)), 0.0f);
    EXPECT_EQ(m.window_mass_of(*root.next(s.numeric)), 0.0f);

    // Written out, every node's fields hold the masses the model sees, and a
    // loaded copy sees the same.
    const auto masses = [](const HalfSpaceTrees& model) {
        std::vector<std::pair<float, float>> out;
        for (const auto& tree : model.trees)
            ko::persist::for_each_node(*tree, [&](const HSTBranch& n) {
                out.emplace_back(model.window_mass_of(n), model.reference_mass_of(n));
            });
        return out;
    };
    const auto seen = masses(m);
    const auto loaded = Model::deserialize(m.serialize());
    std::vector<std::pair<float, float>> fields;
    for (const auto& tree : m.trees)
        ko::persist::for_each_node(*tree, [&](const HSTBranch& n) { fields.emplace_back(n.window_mass, n.reference_mass); });
    EXPECT_EQ(fields, seen);
    EXPECT_EQ(masses(dynamic_cast<const HalfSpaceTrees&>(*loaded)), seen);
    // Also when read into a model that has ended windows of its own.
    HalfSpaceTrees reused(3, 2, 4, unit_box(2));
    for (int i = 0; i < 9; ++i) reused.learn_one(s);
    ko::persist::load_into(m.serialize(), reused);
    EXPECT_EQ(masses(reused), seen);
}

TEST(HalfSpaceTrees, WritesTheMassesItSeesWhoeverWritesIt) {
    // Windows have ended since most nodes were visited. A model that owns
    // this one and is written without running any hook still writes what
    // the model sees, as its own serialize does.
    PreProcessorModel wrapper(new HalfSpaceTrees(3, 3, 5, unit_box(3)), new MinMaxScaler(3));
    for (int i = 0; i < 13; ++i) wrapper.learn_one(numeric_record({0.07f * i, 1.0f - 0.05f * i, (i % 4) * 0.25f}));
    std::unique_ptr<Model> twin(wrapper.clone());
    const std::string direct = ko::persist::to_bytes(wrapper);
    EXPECT_EQ(direct, twin->serialize());
    EXPECT_EQ(direct, wrapper.serialize());
}

TEST(HalfSpaceTrees, ScoresReferenceMassAlongThePath) {
    // One tree: the root tests feature 1 at 0.5; stop_mass is 1 and the
    // score scale 10 x 3 = 30.
    const struct {
        const char* name;
        std::vector<float> values;
        float root_mass, left_mass, right_mass;
        float score;
        std::vector<float> feature_scores;
    } cases[] = {
        // left: 8 + 2 x 3 = 14, feature 1 gets 8, the leaf's feature 0 gets 6
        {"left", {0.9f, 0.2f}, 8, 3, 5, 1.0f - 14.0f / 30.0f, {1.0f - 6.0f / 14.0f, 1.0f - 8.0f / 14.0f}},
        {"equal goes right", {0.9f, 0.5f}, 8, 3, 5, 1.0f - 18.0f / 30.0f, {1.0f - 10.0f / 18.0f, 1.0f - 8.0f / 18.0f}},
        // below stop_mass: the root is counted, the walk stops there
        {"stops early", {0.9f, 0.2f}, 0.5f, 3, 5, 1.0f - 0.5f / 30.0f, {1.0f, 0.0f}},
        // no mass at all: every feature gets 1/n
        {"empty", {0.9f, 0.2f, 0.4f}, 0, 0, 0, 1.0f, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfSpaceTrees m(1, 1, 10, unit_box(c.values.size()));
        m.trees[0] = std::make_unique<HSTBranch>(leaf(c.left_mass), leaf(c.right_mass), 1, 0.5f, 0.0f, c.root_mass);
        m.in_first_window = false;
        output::Output out;
        m.predict_one(numeric_record(c.values), out);
        EXPECT_FLOAT_EQ(out.score(), c.score);
        ASSERT_EQ(static_cast<std::size_t>(out.feature_score_size()), c.feature_scores.size());
        for (std::size_t i = 0; i < c.feature_scores.size(); ++i)
            EXPECT_FLOAT_EQ(out.feature_score(static_cast<int>(i)), c.feature_scores[i]) << i;
    }
}

TEST(HalfSpaceTrees, HeightZeroScoresZeroWithAllMassOnFeatureZero) {
    HalfSpaceTrees m(4, 0, 3, unit_box(3));
    for (int i = 0; i < 3; ++i) m.learn_one(numeric_record({0.1f * i, 0.5f, 0.9f}));
    std::vector<float> fs(3, 0.0f);
    const float values[] = {0.7f, 0.2f, 0.4f};
    EXPECT_EQ(m.predict_one_fs(values, fs), 0.0f);
    EXPECT_EQ(fs, (std::vector<float>{0.0f, 0.5f, 0.5f}));
}

TEST(HalfSpaceTrees, BehindItsScalerOutliersScoreAboveInliers) {
    PreProcessorModel m(new HalfSpaceTrees(10, 5, 100, unit_box(2)), new MinMaxScaler(2));
    // A cluster around (2, 2), and now and then a point at (10, 10) that
    // stretches the scaler's span.
    for (int i = 0; i < 400; ++i) {
        float a = 2.0f + 0.5f * std::sin(0.37f * static_cast<float>(i));
        float b = 2.0f + 0.5f * std::cos(0.23f * static_cast<float>(i));
        if (i % 25 == 0) a = b = 10.0f;
        m.learn_one(numeric_record({a, b}));
    }
    const struct {
        float a, b;
        bool outlier;
    } cases[] = {{2, 2, false}, {2.3f, 1.8f, false}, {9, 2, true}, {2, 9, true}, {40, -30, true}};
    for (const auto& c : cases) {
        output::Output out;
        m.predict_one(numeric_record({c.a, c.b}), out);
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        if (c.outlier)
            EXPECT_GT(out.score(), 0.8f);
        else
            EXPECT_LT(out.score(), 0.5f);
        EXPECT_FLOAT_EQ(out.feature_score(0) + out.feature_score(1), 1.0f);
    }
}

// ---- bad input and refused states ----------------------------------------------------

HalfSpaceTrees trained_model() {
    HalfSpaceTrees m(3, 3, 5, unit_box(3));
    for (int i = 0; i < 13; ++i) m.learn_one(numeric_record({0.07f * i, 1.0f - 0.05f * i, (i % 4) * 0.25f}));
    return m;
}

TEST(HalfSpaceTrees, RefusesNarrowRecordsWithoutChange) {
    HalfSpaceTrees m = trained_model();
    const std::string before = m.serialize();
    const input_data narrow = numeric_record({0.5f, 0.5f});
    try {
        m.learn_one(narrow);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "record has 2 numeric values, the model expects 3");
    }
    output::Output out;
    EXPECT_THROW(m.predict_one(narrow, out), std::invalid_argument);
    EXPECT_THROW(m.check_record(narrow, true), std::invalid_argument);
    std::vector<float> too_few_slots(2, 0.0f);
    const float values[] = {0.1f, 0.2f, 0.3f};
    EXPECT_THROW(m.predict_one_fs(values, too_few_slots), std::invalid_argument);
    EXPECT_EQ(m.serialize(), before);
}

TEST(HalfSpaceTrees, LoadRefusesStatesThatWouldCrashOrHang) {
    const struct {
        const char* name;
        std::function<void(HalfSpaceTrees&)> damage;
    } cases[] = {
        {"window count at the window size", [](HalfSpaceTrees& m) { m.window_count = m.window_size; }},
        {"negative window count", [](HalfSpaceTrees& m) { m.window_count = -1; }},
        {"a window that never completes marked complete", [](HalfSpaceTrees& m) { m.window_size = 0; }},
        {"negative height", [](HalfSpaceTrees& m) { m.height = -1; }},
        {"fewer trees than n_trees", [](HalfSpaceTrees& m) { m.trees.pop_back(); }},
        {"an absent tree", [](HalfSpaceTrees& m) { m.trees[1].reset(); }},
        {"a feature beyond the width", [](HalfSpaceTrees& m) { m.trees[0]->left->feature = 3; }},
        {"a negative feature", [](HalfSpaceTrees& m) { m.trees[2]->feature = -1; }},
        {"a node with one child", [](HalfSpaceTrees& m) { m.trees[0]->right->left.reset(); }},
        {"a leaf above the configured height",
         [](HalfSpaceTrees& m) {
             m.trees[1]->left->left.reset();
             m.trees[1]->left->right.reset();
         }},
        {"a tree deeper than the configured height",
         [](HalfSpaceTrees& m) {
             HSTBranch* n = m.trees[2].get();
             while (!n->is_leaf()) n = n->right.get();
             n->left = std::make_unique<HSTBranch>();
             n->right = std::make_unique<HSTBranch>();
         }},
        {"a height beyond the node limit", [](HalfSpaceTrees& m) { m.height = 31; }},
        {"trees lower than the configured height", [](HalfSpaceTrees& m) { m.height = 4; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfSpaceTrees m = trained_model();
        c.damage(m);
        EXPECT_THROW(Model::deserialize(m.serialize()), ko::persist::load_error);
    }
}

TEST(HalfSpaceTrees, ARefusedDeepChainIsTakenApartWithoutRecursion) {
    // A buffer can hold a tree of any depth: a chain a million levels deep,
    // each level a split with a leaf on one side. Loading refuses it (the
    // trees are complete to their height); neither that nor destroying,
    // copying or writing the chain may recurse once per level.
    HalfSpaceTrees m(1, 1, 5, unit_box(2));
    HSTBranch* end = m.trees[0]->left.get();
    for (int i = 0; i < 1000000; ++i) {
        end->left = std::make_unique<HSTBranch>();
        end->right = std::make_unique<HSTBranch>();
        end = end->left.get();
    }
    const std::string bytes = m.serialize();
    EXPECT_THROW(Model::deserialize(bytes), ko::persist::load_error);
    std::unique_ptr<Model> copy(m.clone());
    EXPECT_TRUE(*copy == m);
}

// ---- edge settings the model takes ------------------------------------------------------

// Save, load, save again and clone: the same bytes and equal models.
void expect_round_trips(HalfSpaceTrees& m) {
    const std::string bytes = m.serialize();
    auto loaded = Model::deserialize(bytes);
    EXPECT_TRUE(*loaded == m);
    EXPECT_EQ(loaded->serialize(), bytes);
    std::unique_ptr<Model> copy(m.clone());
    EXPECT_TRUE(*copy == m);
    EXPECT_EQ(copy->serialize(), bytes);
}

TEST(HalfSpaceTrees, OneFeatureTakesAllTheFeatureScore) {
    HalfSpaceTrees m(2, 3, 4, unit_box(1));
    for (int i = 0; i < 9; ++i) m.learn_one(numeric_record({0.11f * i}));
    ASSERT_FALSE(m.in_first_window);
    for (float x : {0.0f, 0.4f, 0.95f, 7.0f}) {
        output::Output out;
        m.predict_one(numeric_record({x}), out);
        SCOPED_TRACE(x);
        EXPECT_GE(out.score(), 0.0f);
        EXPECT_LE(out.score(), 1.0f);
        EXPECT_EQ(std::vector<float>(out.feature_score().begin(), out.feature_score().end()), std::vector<float>{1.0f});
    }
    expect_round_trips(m);
}

TEST(HalfSpaceTrees, OneFeatureDrawsOnlyAThresholdPerSplit) {
    // Two trees of height 2 (three splits each): the second tree's root takes
    // the fourth draw of the engine, over the whole unit interval again.
    HalfSpaceTrees m(2, 2, 4, unit_box(1));
    std::minstd_rand0 engine(1);
    for (int i = 0; i < 3; ++i) engine();
    const float u = static_cast<float>(engine() - 1) / 2147483646.0f;
    const float a = 0.15f;
    const float b = 1.0f - 0.15f;
    EXPECT_EQ(m.trees[1]->threshold, (b - a) * u + a);
    EXPECT_EQ(m.trees[1]->feature, 0);
}

TEST(HalfSpaceTrees, AWindowThatNeverCompletesKeepsScoringZero) {
    for (int32_t window : {0, -1, -5}) {
        SCOPED_TRACE(window);
        HalfSpaceTrees m(2, 3, window, unit_box(2));
        for (int i = 0; i < 40; ++i) m.learn_one(numeric_record({0.02f * i, 1.0f - 0.02f * i}));
        EXPECT_TRUE(m.in_first_window);
        EXPECT_EQ(m.window_count, 40);
        output::Output out;
        m.predict_one(numeric_record({0.5f, 0.5f}), out);
        EXPECT_EQ(out.score(), 0.0f);
        EXPECT_EQ(std::vector<float>(out.feature_score().begin(), out.feature_score().end()),
                  std::vector<float>(2, 0.0f));
        expect_round_trips(m);

        // The count stops at the largest int32 instead of wrapping.
        m.window_count = std::numeric_limits<int32_t>::max() - 1;
        for (int i = 0; i < 3; ++i) m.learn_one(numeric_record({0.5f, 0.5f}));
        EXPECT_EQ(m.window_count, std::numeric_limits<int32_t>::max());
        EXPECT_TRUE(m.in_first_window);
        expect_round_trips(m);
    }
}

TEST(HalfSpaceTrees, EdgeSettingsSurviveDamagedBuffers) {
    HalfSpaceTrees one_feature(2, 2, 3, unit_box(1));
    HalfSpaceTrees no_window(2, 2, 0, unit_box(2));
    for (int i = 0; i < 5; ++i) {
        one_feature.learn_one(numeric_record({0.2f * i}));
        no_window.learn_one(numeric_record({0.2f * i, 0.1f}));
    }
    for (HalfSpaceTrees* m : {&one_feature, &no_window}) {
        const std::size_t width = static_cast<std::size_t>(m->get_dimensions().numeric_count);
        ko::testing::expect_mutations_safe(m->serialize(), [width](std::string& b) {
            auto loaded = Model::deserialize(b);
            const input_data r = numeric_record(std::vector<float>(width, 0.3f));
            loaded->check_record(r, true);
            loaded->learn_one(r);
            output::Output out;
            loaded->predict_one(r, out);
            std::unique_ptr<Model> copy(loaded->clone());
            (void)(*copy == *loaded);
            loaded->serialize();
        }, 1500);
    }
}

// ---- recorded behaviour ------------------------------------------------------------------
//
// Scores, feature scores and stored bytes of models driven over a few streams,
// recorded from the eager implementation (every node's window mass moved into
// its reference mass at each window swap). Whatever the bookkeeping inside,
// these must not move; the same figures must come out when the model is
// replaced by a loaded copy or a clone at every checkpoint.

// FNV-1a, 64 bits.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001b3ull;
    }
    void value(float f) { bytes(&f, sizeof f); }
};

uint64_t hash_of(const std::string& s) {
    Fnv f;
    f.bytes(s.data(), s.size());
    return f.h;
}

// A deterministic value in [0, 1) from an index and a salt.
float unit(uint64_t i, uint64_t salt) {
    uint64_t z = i * 0x9e3779b97f4a7c15ull + salt * 0xbf58476d1ce4e5b9ull + 1;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) / 16777216.0f;
}

enum class Stream {
    uniform,   // the unit box, evenly
    drifting,  // a tight cluster that moves across the box, so regions go quiet for several windows
    wild,      // mostly the box, with NaN, infinities, -0 and values far outside
    raw,       // unscaled values in [-5, 20] with now and then an outlier, for a scaler in front
};

input_data stream_record(Stream kind, std::size_t width, std::size_t i) {
    std::vector<float> v(width);
    for (std::size_t f = 0; f < width; ++f) {
        const float u = unit(i, f);
        switch (kind) {
            case Stream::uniform: v[f] = u; break;
            case Stream::drifting: {
                const float centre = 0.1f + 0.8f * static_cast<float>((i / 97) % 9) / 8.0f;
                v[f] = centre + 0.04f * (u - 0.5f) + 0.01f * static_cast<float>(f);
                break;
            }
            case Stream::wild: {
                const uint64_t pick = static_cast<uint64_t>(unit(i, f + 1000) * 40.0f);
                v[f] = pick == 0   ? std::nanf("")
                       : pick == 1 ? INFINITY
                       : pick == 2 ? -INFINITY
                       : pick == 3 ? -0.0f
                       : pick == 4 ? 1e30f * (u - 0.5f)
                       : pick == 5 ? 1.0f
                                   : u;
                break;
            }
            case Stream::raw:
                v[f] = (i % 53 == 7) ? 60.0f * u - 20.0f : 25.0f * u - 5.0f + static_cast<float>(f % 3);
                break;
        }
    }
    return numeric_record(std::move(v));
}

struct Checkpoint {
    std::size_t after;        // records learned
    uint64_t outputs;         // hash of every score and feature score so far
    uint64_t bytes;           // hash of the serialised model at that point
};

enum class Carry { same, loaded, cloned };

struct RecordedCase {
    const char* name;
    std::function<std::unique_ptr<Model>()> make;
    std::size_t width;
    Stream stream;
    std::vector<Checkpoint> checkpoints;  // the last one ends the run
    // How the run goes on at each checkpoint (the largest models take only
    // some of the ways, to keep the suite quick).
    std::vector<Carry> carries = {Carry::same, Carry::loaded, Carry::cloned};
};

// Predicts then learns each record, hashing the outputs; at each checkpoint
// hashes the bytes and, depending on `carry`, goes on with a loaded copy or a
// clone. Returns the figures at each checkpoint.
std::vector<Checkpoint> drive(const RecordedCase& c, Carry carry) {
    std::unique_ptr<Model> m = c.make();
    Fnv outputs;
    std::vector<Checkpoint> got;
    std::size_t i = 0;
    for (const Checkpoint& cp : c.checkpoints) {
        for (; i < cp.after; ++i) {
            const input_data r = stream_record(c.stream, c.width, i);
            output::Output out;
            m->predict_one(r, out);
            outputs.value(out.score());
            for (float fs : out.feature_score()) outputs.value(fs);
            m->learn_one(r);
        }
        const std::string bytes = m->serialize();
        got.push_back({cp.after, outputs.h, hash_of(bytes)});
        if (carry == Carry::loaded) m = Model::deserialize(bytes);
        if (carry == Carry::cloned) m.reset(m->clone());
    }
    return got;
}

std::unique_ptr<Model> hst(int32_t n_trees, int32_t height, int32_t window, std::size_t width) {
    return std::make_unique<HalfSpaceTrees>(n_trees, height, window, unit_box(width));
}

std::vector<RecordedCase> recorded_cases() {
    return {
        {"25 trees of height 15, window 250, 4 features", [] { return hst(25, 15, 250, 4); }, 4, Stream::uniform,
         {{250, 0xa55ccd8b52a7bfc5ull, 0x1dc2ebe5237b4f66ull},
          {613, 0x32f306de1ba305e6ull, 0x9df9ccc62824d2e1ull},
          {1000, 0xfba58207860b047aull, 0xf743a3f297bd2aa4ull}},
         {Carry::loaded}},
        {"4 trees of height 15, window 250, drifting", [] { return hst(4, 15, 250, 4); }, 4, Stream::drifting,
         {{500, 0x96b72a9f866a6951ull, 0xffe9d1f4f1258445ull},
          {777, 0xe13e194de1a13c4dull, 0xdff9c202a53af662ull},
          {1250, 0xce8163771aaeee45ull, 0x2d844ed90df8bfa6ull},
          {2000, 0x8c6fe4253bd0251aull, 0xa830b4493f91fb09ull}}},
        {"10 trees of height 8, window 17, 6 features, drifting", [] { return hst(10, 8, 17, 6); }, 6,
         Stream::drifting,
         {{16, 0xddedd579bea76625ull, 0x3363ff4f53bd2443ull},
          {17, 0x0146f1b2523894d5ull, 0xf7c13782c2e923a7ull},
          {100, 0xa791ce99fe0a6ff1ull, 0x8a4793c496733966ull},
          {351, 0x56ec21974dfe8f54ull, 0x7a2d3e5c15634c37ull},
          {1200, 0x70415ebd696aa6c5ull, 0x580a901b9e26ec95ull}}},
        {"3 trees of height 3, window 5, wild values", [] { return hst(3, 3, 5, 3); }, 3, Stream::wild,
         {{4, 0xb9b23f3a46fd0825ull, 0x834e25f3517c2078ull},
          {5, 0xf14b84b8290b8965ull, 0xceb85872b8c7acceull},
          {11, 0x81ab1e4eb6fee762ull, 0x3533890a4011ba47ull},
          {50, 0x7f09a614a1fe4666ull, 0x2cfe7b59f2b59b35ull},
          {400, 0x13eff8af3f4f9d4bull, 0x302333c01939046aull}}},
        {"window of 1", [] { return hst(4, 5, 1, 2); }, 2, Stream::drifting,
         {{1, 0x5467b0da1d106495ull, 0x56a91d6bb66df31bull},
          {2, 0x7200a07cd0128a26ull, 0x56a91d6bb66df31bull},
          {300, 0x7d61a0779ae8cce4ull, 0xd63e13d65eee14afull}}},
        {"height 0", [] { return hst(4, 0, 3, 3); }, 3, Stream::uniform,
         {{2, 0x0c8210784d8af5a5ull, 0x58d133fb0a74d55dull},
          {3, 0xa09d945a1cd8d6e5ull, 0xb4f5b20d2caaeb04ull},
          {40, 0x1c7fe97383a0b995ull, 0x2af2718ac9ce2c8full}}},
        {"one feature", [] { return hst(5, 6, 7, 1); }, 1, Stream::wild,
         {{6, 0xa09d945a1cd8d6e5ull, 0x8c960fa084daa821ull},
          {7, 0x8ac123d6f7dce585ull, 0xa1e38c4b26d6c43eull},
          {30, 0x861164b8c86bb614ull, 0x831ba9b8626103a2ull},
          {300, 0x9efc05e07e64c0caull, 0xce527412adce7fdcull}}},
        {"a window that never completes", [] { return hst(3, 4, 0, 2); }, 2, Stream::uniform,
         {{5, 0xf87b38c6cf34ac55ull, 0xb24ddb9fb47ca8e4ull}, {80, 0xc42a06f7e7a28e25ull, 0x2ad5a0d62905f685ull}}},
        {"min-max scaler in front, 25 trees of height 15, window 250, 30 features",
         [] {
             return std::unique_ptr<Model>(new PreProcessorModel(new HalfSpaceTrees(25, 15, 250, unit_box(30)),
                                                                 new MinMaxScaler(30)));
         },
         30, Stream::raw,
         {{401, 0x4400ac4a07745c9full, 0x927dfed99ffcddccull}, {750, 0xec45effc69b691f0ull, 0x8b6036a836fba671ull}},
         {Carry::cloned}},
    };
}

TEST(HalfSpaceTrees, RecordedScoresAndBytesHold) {
    for (const RecordedCase& c : recorded_cases()) {
        for (Carry carry : c.carries) {
            SCOPED_TRACE(std::string(c.name) + (carry == Carry::same     ? ""
                                                : carry == Carry::loaded ? ", reloaded at each checkpoint"
                                                                         : ", cloned at each checkpoint"));
            const std::vector<Checkpoint> got = drive(c, carry);
            ASSERT_EQ(got.size(), c.checkpoints.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                SCOPED_TRACE("after " + std::to_string(c.checkpoints[k].after) + " records");
                EXPECT_EQ(got[k].outputs, c.checkpoints[k].outputs);
                EXPECT_EQ(got[k].bytes, c.checkpoints[k].bytes);
            }
        }
    }
}

}  // namespace
