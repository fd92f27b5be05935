#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/amf/amf_utils.hpp"
#include "algorithms/amf/mondrian_node.hpp"
#include "common/persist/persist.hpp"

// One Mondrian tree of an Aggregated Mondrian Forest. Learning routes a record
// from the root down to a leaf, updating every node on the way and splitting
// where the Mondrian process places a split time on the path; with
// aggregation, it then refreshes the subtree weights from that leaf back up
// to the root. A prediction routes the record to a leaf without changing
// anything and mixes the predictions of the leaf and its ancestors, each by
// its share of the subtree weight.
//
// The options and the engine belong to the forest; the tree only points to
// them (they are set again after a load). Every walk here is a loop.
template <class Node>
class MondrianTree {
public:
    using NodeType = Node;
    using Opts = typename Node::Opts;
    using Label = typename Node::Label;

    // For the loader, which reads `iteration` and `root`.
    MondrianTree() = default;
    // A tree of one empty root leaf.
    MondrianTree(const Opts* opts_, AMFEngine* rng_);

    KO_PERSIST_MEMBERS(&MondrianTree::iteration, &MondrianTree::root);

    // Routes one learning record down, growing the tree where a split time
    // falls on the path; returns the leaf that received the record.
    Node* go_downwards(std::span<const float> x, Label y);
    // Refreshes log_weight_tree from `leaf` up to the root (nothing before the
    // first record was learned).
    void go_upwards(Node* leaf) const;
    // The leaf whose cell holds x.
    const Node* get_sample_leaf(std::span<const float> x) const;

    const Opts* opts = nullptr;
    int32_t iteration = 0;  // records learned
    AMFEngine* rng = nullptr;
    std::unique_ptr<Node> root;

protected:
    void learn(std::span<const float> x, Label y);

private:
    // The extensions of the node being visited (not stored).
    std::vector<float> extensions_;
};

class MondrianTreeClassifier : public MondrianTree<MondrianNodeClassifier> {
public:
    using MondrianTree::MondrianTree;

    // Learns one record; x holds at least n_features values, y is a class index.
    void learn_one_with_label(std::span<const float> x, int32_t y) { learn(x, y); }
    // The aggregated class probabilities (n_classes of them).
    std::vector<float> predict_one_proba(std::span<const float> x) const;
    // The same into `out` (n_classes floats).
    void predict_proba_into(std::span<const float> x, float* out) const;
};

class MondrianTreeRegressor : public MondrianTree<MondrianNodeRegressor> {
public:
    using MondrianTree::MondrianTree;

    void learn_one_with_real_label(std::span<const float> x, float y) { learn(x, y); }
    float predict_one(std::span<const float> x) const;
};
