#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "common/model.hpp"
#include "output.pb.h"

// A tree grown from data can be as deep as the data makes it: saving,
// loading, copying, comparing, predicting, learning and destroying must not
// recurse once per level.
namespace {

using HTC = HoeffdingTreeClassifier;

// One increasing feature with alternating labels, a grace period of 1 and a
// tie threshold that always allows a split: every leaf splits as soon as it
// has seen both labels, and the records go on to the right. Each record is
// learned at the current deepest leaf, so growing takes linear time.
std::unique_ptr<HTC> spine(int depth) {
    auto root = std::make_unique<HTC>(1e-7f, 1e9f, 1, 1, 0, 2, "mc", "info_gain");
    HTC* leaf = root.get();
    float x = 0.0f;
    for (int level = 0; level < depth;) {
        for (int label = 0; label < 2; ++label) {
            const float values[] = {x};
            leaf->learn_one_with_label(values, {}, label);
            x += 1.0f;
        }
        if (!leaf->children.empty()) {
            leaf = &leaf->children[1];
            ++level;
        }
    }
    return root;
}

TEST(TreeDepth, AHundredThousandLevelsSaveLoadCopyCompareAndDestroy) {
    constexpr int kDepth = 100000;
    auto tree = spine(kDepth);
    int depth = 0;
    for (const HTC* n = tree.get(); !n->children.empty(); n = &n->children[1]) ++depth;
    ASSERT_EQ(depth, kDepth);

    const std::string bytes = tree->serialize();
    auto loaded = Model::deserialize(bytes);
    EXPECT_EQ(loaded->serialize(), bytes);
    EXPECT_TRUE(*loaded == *tree);

    std::unique_ptr<Model> clone(tree->clone());
    EXPECT_TRUE(*clone == *tree);
    HTC copy = *tree;
    EXPECT_TRUE(copy == *tree);

    // Predicting and learning walk the whole spine.
    input_data record;
    record.numeric = {1e9f};
    record.label = 1.0f;
    output::Output a, b;
    tree->predict_one(record, a);
    loaded->predict_one(record, b);
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    loaded->learn_one(record);
    EXPECT_FALSE(*loaded == *tree);
    // Everything is destroyed here, a hundred thousand levels deep.
}

}  // namespace
