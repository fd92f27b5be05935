#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/model.hpp"

// One node of a half-space tree. A node is a leaf exactly when it has neither
// child; an internal node has both.
struct HSTBranch {
    HSTBranch() = default;
    HSTBranch(std::unique_ptr<HSTBranch> left, std::unique_ptr<HSTBranch> right, int32_t feature, float threshold,
              float window_mass, float reference_mass);
    // Copies the whole subtree.
    HSTBranch(const HSTBranch& other);
    HSTBranch& operator=(const HSTBranch& other);
    HSTBranch(HSTBranch&&) noexcept = default;
    HSTBranch& operator=(HSTBranch&&) noexcept = default;

    bool is_leaf() const { return !left && !right; }
    // The child that `values` goes to: left when threshold > values[feature]
    // (strictly), so equal values and NaN go right.
    HSTBranch* next(std::span<const float> values) const;
    // Ends a window at this node: the window's mass becomes the reference.
    float pivot();
    // Adds 1 to the window mass of every node on the path of `values`.
    void walk_left(std::span<const float> values);
    // Sum of reference_mass x 2^depth along the path of `values`, stopping at
    // a leaf or at the first node whose reference mass is below `stop_mass`
    // (that node counted); each term also goes to feature_scores[feature].
    float walk_right(std::span<const float> values, float weight, float stop_mass,
                     std::span<float> feature_scores) const;

    // Same shape, equal fields (float equality), recursively.
    bool operator==(const HSTBranch& other) const;

    std::unique_ptr<HSTBranch> left;   // values below the threshold
    std::unique_ptr<HSTBranch> right;  // values at or above it
    int32_t feature = 0;
    float threshold = 0.0f;
    float window_mass = 0.0f;     // records learned through this node in the current window
    float reference_mass = 0.0f;  // ... in the last complete window

    KO_PERSIST_MEMBERS(&HSTBranch::left, &HSTBranch::right, &HSTBranch::feature, &HSTBranch::threshold,
                       &HSTBranch::window_mass, &HSTBranch::reference_mass);
    // One child alone would leave a path without an end.
    void persist_loaded() const;
};

// Streaming anomaly detector: an ensemble of fixed random trees over the unit
// box whose nodes count the records that passed in tumbling windows. A record
// that falls where the last complete window held little mass scores high.
// Scores are 0 until the first window is complete.
class HalfSpaceTrees : public Model {
public:
    // The trees are built in one go; beyond this many nodes in all, a
    // configuration is refused instead of exhausting memory.
    static constexpr int64_t kMaxNodes = int64_t{1} << 25;

    // For the loader, which fills every stored member.
    HalfSpaceTrees() = default;
    // `limits` holds one (low, high) pair per numeric feature. Refuses
    // (std::invalid_argument) no trees, a negative height, no feature, a pair
    // with low above high, and more than kMaxNodes nodes. A window_size of 0
    // or less is taken: such a window never completes, so every score stays 0.
    HalfSpaceTrees(int32_t n_trees, int32_t height, int32_t window_size,
                   const std::vector<std::pair<float, float>>& limits);

    // The record's numeric values, exactly the model's width of them (the
    // shape rule of model.hpp); the other lists are not read.
    void predict_one(const input_data& record, output::Output& result) override;
    void learn_one(const input_data& record) override;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_one(std::span<const float> values);
    // The score of `values`; `feature_scores` (as many slots as `values`,
    // all zero) receives the share of each feature, lower for features that
    // carried more mass. With one feature, its share is the whole, 1.
    float predict_one_fs(std::span<const float> values, std::span<float> feature_scores) const;

    Model* clone() override;
    std::string serialize() override;
    bool operator==(const Model& other) const override;

    // A tree of height `h` over `box` (one (low, high) pair per feature),
    // split at random thresholds drawn from `engine`, `padding` of each width
    // away from the box's edges. `box` is modified during the call and
    // restored before it returns.
    static std::unique_ptr<HSTBranch> make_padded_tree(std::span<std::pair<float, float>> box, int32_t h,
                                                       float padding, std::minstd_rand0& engine);

    KO_PERSIST_CLASS(HalfSpaceTrees, &HalfSpaceTrees::n_trees, &HalfSpaceTrees::height, &HalfSpaceTrees::window_size,
                     &HalfSpaceTrees::trees, &HalfSpaceTrees::window_count, &HalfSpaceTrees::in_first_window,
                     &HalfSpaceTrees::stop_mass, &HalfSpaceTrees::score_scale, &HalfSpaceTrees::dims);
    // Refuses what the constructor refuses, trees that do not match the
    // configuration or test features beyond the width, a window count outside
    // [0, window_size) and, for a window that never completes, a window count
    // below 0 or a first window marked complete.
    void persist_loaded() const;

    int32_t n_trees = 0;
    int32_t height = 0;
    int32_t window_size = 0;
    std::vector<std::unique_ptr<HSTBranch>> trees;
    int32_t window_count = 0;      // records learned in the current window
    bool in_first_window = true;   // until window_size records were learned
    float stop_mass = 0.0f;        // window_size x 0.1
    float score_scale = 0.0f;      // n_trees x window_size x (2^(height+1) - 1)

private:
    // Refuses a value list whose size is not the model's width.
    void check_width(std::size_t record_width) const;
    void learn_values(std::span<const float> values);
    float score_values(std::span<const float> values, std::span<float> feature_scores) const;
    // Moves every node's window mass into its reference mass.
    void end_window();
};
