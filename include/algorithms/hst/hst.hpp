#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/model.hpp"
#include "common/owned.hpp"

// One node of a half-space tree. A node is a leaf exactly when it has neither
// child; an internal node has both.
//
// Window masses are brought up to date lazily. Ending a window does not visit
// the nodes; instead each node remembers, in `stamp`, which window its two
// masses belong to, and the model counts the windows ended. A node last
// brought up to date in window s holds, in window c:
//
//     c == s      window_mass, reference_mass as they are
//     c == s + 1  window 0, reference = window_mass (one window has ended)
//     c >= s + 2  window 0, reference 0 (a window without a visit has ended since)
//
// which is what moving every window mass into the reference mass at each
// window's end would have left. The stamp lives in memory only: before the
// model is written, every node is brought up to date (settle). A model just
// built or loaded is at window 0, as are new nodes.
struct HSTBranch {
    HSTBranch() = default;
    HSTBranch(std::unique_ptr<HSTBranch> left, std::unique_ptr<HSTBranch> right, int32_t feature, float threshold,
              float window_mass, float reference_mass);
    // Copies the whole subtree, stamps included.
    HSTBranch(const HSTBranch& other);
    HSTBranch& operator=(const HSTBranch& other);
    HSTBranch(HSTBranch&&) noexcept = default;
    HSTBranch& operator=(HSTBranch&&) noexcept = default;
    // Takes the subtree apart level by level, without recursing per level.
    ~HSTBranch();

    bool is_leaf() const { return !left && !right; }
    // The child that `values` goes to: left when threshold > values[feature]
    // (strictly), so equal values and NaN go right.
    HSTBranch* next(std::span<const float> values) const {
        // Both children read first, so that the choice needs no jump: which
        // way a record goes is as good as random.
        HSTBranch* const below = left.get();
        HSTBranch* const above = right.get();
        return threshold > values[static_cast<std::size_t>(feature)] ? below : above;
    }

    // The masses as of window `clock` (see above).
    float window_mass_at(uint64_t clock) const { return stamp == clock ? window_mass : 0.0f; }
    float reference_mass_at(uint64_t clock) const {
        return stamp == clock ? reference_mass : stamp + 1 == clock ? window_mass : 0.0f;
    }
    // Writes the masses as of window `clock` into the fields.
    void settle(uint64_t clock) {
        if (stamp == clock) return;
        reference_mass = stamp + 1 == clock ? window_mass : 0.0f;
        window_mass = 0.0f;
        stamp = clock;
    }

    std::unique_ptr<HSTBranch> left;   // values below the threshold
    std::unique_ptr<HSTBranch> right;  // values at or above it
    int32_t feature = 0;
    float threshold = 0.0f;
    float window_mass = 0.0f;     // records learned through this node in the current window
    float reference_mass = 0.0f;  // ... in the last complete window
    uint64_t stamp = 0;           // the window the two masses belong to; not stored

    KO_PERSIST_MEMBERS(&HSTBranch::left, &HSTBranch::right, &HSTBranch::feature, &HSTBranch::threshold,
                       &HSTBranch::window_mass, &HSTBranch::reference_mass);
    // One child alone would leave a path without an end.
    void persist_loaded() const;
};

// Streaming anomaly detector: an ensemble of fixed random trees over the unit
// box whose nodes count the records that passed in tumbling windows. A record
// that falls where the last complete window held little mass scores high.
// Scores are 0 until the first window is complete.
class HalfSpaceTrees : public ko::Persisted<HalfSpaceTrees, Model> {
public:
    // The trees are built in one go; beyond this many nodes in all, a
    // configuration is refused instead of exhausting memory.
    static constexpr int64_t kMaxNodes = int64_t{1} << 25;
    // A model is built with at most this many nodes: every node is visited
    // by each save (some 0.2 microseconds per node) and by the build, so
    // 2^22 nodes save in under a second. Ten trees of height 15 have 2^19.
    // States stored with up to kMaxNodes still load.
    static constexpr int64_t kMaxBuildNodes = int64_t{1} << 22;
    // Building draws each split's feature from the widths of all features,
    // so it costs nodes x features steps; beyond this many, a configuration
    // is refused instead of building for minutes without a way to stop it.
    // 2^30 is about twenty times what 25 trees of height 15 over 30 features
    // need (25 x 65535 x 30), and builds in seconds; a tree of height 20
    // over 100,000 features would need 200 times as much.
    static constexpr int64_t kMaxNodeFeatures = int64_t{1} << 30;

    // For the loader, which fills every stored member. A copy is deep: the
    // trees are copied node by node, stamps included (not a save and a load,
    // because a copy must copy any state, also one that a load would refuse).
    HalfSpaceTrees() = default;
    // `limits` holds one (low, high) pair per numeric feature. Refuses
    // (std::invalid_argument) what check_configuration refuses and a pair
    // with low above high, before anything is allocated. A window_size of 0
    // or less is taken: such a window never completes, so every score stays 0.
    HalfSpaceTrees(int32_t n_trees, int32_t height, int32_t window_size,
                   const std::vector<std::pair<float, float>>& limits);

    // Refuses (std::invalid_argument) no trees, a negative height, no
    // feature, more features than an int32 counts, more than kMaxBuildNodes
    // nodes, and more than kMaxNodeFeatures nodes x features. Works on the
    // numbers alone: a caller checks here before it allocates anything for
    // the model.
    static void check_configuration(int32_t n_trees, int32_t height, std::size_t n_features);

    // The record's numeric values, exactly the model's width of them (the
    // shape rule of model.hpp); the other lists are not read.
    using Persisted::learn_one;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void learn_one(std::span<const float> values);
    // The score of `values`; `feature_scores` (as many slots as `values`,
    // all zero) receives the share of each feature, lower for features that
    // carried more mass. With one feature, its share is the whole, 1.
    // Works in the model's scratch: like every call, one at a time.
    float predict_one_fs(std::span<const float> values, std::span<float> feature_scores) const;

    // A node's masses as the model sees them now (the fields of a node may
    // lag behind, see HSTBranch).
    float window_mass_of(const HSTBranch& node) const { return node.window_mass_at(windows_ended); }
    float reference_mass_of(const HSTBranch& node) const { return node.reference_mass_at(windows_ended); }

    // Stored members, nodes by the masses each model sees (the fields of a
    // node may lag behind): both models are brought up to date first, which
    // changes nothing either of them does.
    bool operator==(const Model& other) const override;

    // A tree of height `h` over `box` (one (low, high) pair per feature),
    // split at random thresholds drawn from `engine`, `padding` of each width
    // away from the box's edges. `box` is modified during the call and
    // restored before it returns.
    static std::unique_ptr<HSTBranch> make_padded_tree(std::span<std::pair<float, float>> box, int32_t h,
                                                       float padding, std::minstd_rand0& engine);

    KO_PERSIST_CLASS(HalfSpaceTrees, &HalfSpaceTrees::n_trees, &HalfSpaceTrees::height,
                     &HalfSpaceTrees::window_size, &HalfSpaceTrees::trees, &HalfSpaceTrees::window_count,
                     &HalfSpaceTrees::in_first_window, &HalfSpaceTrees::stop_mass, &HalfSpaceTrees::score_scale,
                     &HalfSpaceTrees::dims);
    // Refuses what check_configuration refuses but the build budget (a
    // state loads at the cost of its bytes), trees that are not complete
    // trees of the configured height or test features beyond the width, a
    // window count outside [0, window_size) and, for a window that never
    // completes, a window count below 0 or a first window marked complete.
    void persist_loaded();

    int32_t n_trees = 0;
    int32_t height = 0;
    int32_t window_size = 0;
    std::vector<ko::Owned<HSTBranch>> trees;
    int32_t window_count = 0;      // records learned in the current window
    bool in_first_window = true;   // until window_size records were learned
    float stop_mass = 0.0f;        // window_size x 0.1
    float score_scale = 0.0f;      // n_trees x window_size x (2^(height+1) - 1)

private:
    // Before the model is sized or written: every node is brought up to date,
    // so that whoever writes the model (serialize, a model that owns this
    // one, a caller that sizes and writes through RootImage) writes the
    // masses the model sees.
    void persist_saving() const { settle_all(); }
    // Refuses a value list whose size is not the model's width.
    void check_width(std::size_t record_width) const;
    void learn_values(std::span<const float> values);
    float score_values(std::span<const float> values, std::span<float> feature_scores) const;

    // Brings every node's masses up to date (see HSTBranch). Changes no
    // mass the model sees, hence const; a no-op until the next window ends.
    void settle_all() const;

    // Windows ended since every node was last up to date: the window that
    // learning now stamps on the nodes it passes. Not stored.
    uint64_t windows_ended = 0;
    // The window at which every node was last brought up to date.
    mutable uint64_t settled_at = 0;
    // Scratch of learn_values and score_values, kept so that they allocate
    // nothing once warm. Not part of the model's state.
    struct Scratch {
        Scratch() = default;
        // Each call fills it anew: a copy starts empty, holding no node of its source.
        Scratch(const Scratch&) {}
        Scratch& operator=(const Scratch&) { return *this; }

        // learn_values: the node each tree's walk has reached.
        std::vector<HSTBranch*> learn_cursors;
        struct Term {
            int32_t feature;
            float value;
        };
        struct Walk {
            const HSTBranch* node;
            std::size_t tree;
        };
        std::vector<Term> terms;
        std::vector<uint32_t> path_length;
        std::vector<Walk> level;
    };
    mutable Scratch scratch;
};
