/*
 * Grows a Mondrian tree one record at a time and predicts by mixing the nodes on a record's path.
 * learn walks down from the root, splitting or widening nodes until it ends in a leaf, then walks
 * back up to refresh the subtree weights. Predictions find the leaf and blend in each ancestor
 * according to those weights. The iteration count rises last, because both walks use it to
 * recognise the first record.
 */
#include "algorithms/amf/mondrian_tree.hpp"

#include <cmath>
#include <vector>

template <class Node>
MondrianTree<Node>::MondrianTree(const Opts* opts_, AMFEngine* rng_)
    : opts(opts_), rng(rng_), root(std::make_unique<Node>(opts_, rng_, nullptr, 0.0f)) {}

// Returns the leaf that now holds x, from which go_upwards starts. extensions_ is a scratch buffer
// reused at each node.
template <class Node>
Node* MondrianTree<Node>::go_downwards(std::span<const float> x, Label y) {
    Node* node = root.get();
    // The first record only fills the root.
    if (iteration == 0) {
        node->update_downwards(x, y, false);
        return node;
    }
    for (;;) {
        float sum = 0.0f;
        const float t = node->split_time(x, y, extensions_, sum);
        if (t > 0.0f) {
            for (float& e : extensions_) e /= sum;
            const int32_t f = sample_discrete(extensions_, rng);
            const float v = x[static_cast<std::size_t>(f)];
            const auto& bounds = node->range[static_cast<std::size_t>(f)];
            // A feature drawn with a positive share has v outside its bounds, so the threshold
            // falls in the gap between box and value: for [2, 5] and v = 7, between 5 and 7.
            const bool right = v > bounds[1];
            const float threshold = right ? uniform(bounds[1], v, rng) : uniform(v, bounds[0], rng);
            node->split(t, SplitInfo{f, threshold}, right);
            // The split node now stands above both the old content and x, so it absorbs the record
            // too. The carrier does not.
            node->update_downwards(x, y, true);
            // Everything below the split has moved one level down.
            node->children[0]->update_depth(node->depth);
            node->children[1]->update_depth(node->depth);
            Node* fresh = node->children[right ? 1 : 0].get();
            // No weight update: the fresh leaf had no records from which to predict this one.
            fresh->update_downwards(x, y, false);
            return fresh;
        }
        // Without a split the box simply grows to include x.
        node->update_downwards(x, y, true);
        if (node->is_leaf) return node;
        node = node->get_correct_child(x);
    }
}

template <class Node>
void MondrianTree<Node>::go_upwards(Node* leaf) const {
    if (iteration == 0) return;
    for (Node* n = leaf; n != nullptr; n = n->parent) n->update_weight_tree();
}

template <class Node>
const Node* MondrianTree<Node>::get_sample_leaf(std::span<const float> x) const {
    const Node* node = root.get();
    while (!node->is_leaf) node = node->get_correct_child(x);
    return node;
}

template <class Node>
void MondrianTree<Node>::learn(std::span<const float> x, Label y) {
    Node* leaf = go_downwards(x, y);
    if (opts->use_aggregation) go_upwards(leaf);
    iteration = ko::amf::wrapping_increment(iteration);
}

template class MondrianTree<MondrianNodeClassifier>;
template class MondrianTree<MondrianNodeRegressor>;

namespace {

// p * (1 - w/2) + q * (w/2), in double from the float values.
inline float mix(float p, float q, float w) {
    const double half = static_cast<double>(w) / 2.0;
    return static_cast<float>(static_cast<double>(p) * (1.0 - half) + static_cast<double>(q) * half);
}

// The weight of a node relative to its subtree average lies between 0 and 2, which is why mix
// halves it. With weight -1 and log_weight_tree -1.57 it is about 1.76, so the node's own
// prediction counts for 88%.
inline float share(float weight, float log_weight_tree) { return std::exp(weight - log_weight_tree); }

}  // namespace

void MondrianTreeClassifier::predict_proba_into(std::span<const float> x, float* out) const {
    const MondrianNodeClassifier* leaf = get_sample_leaf(x);
    leaf->scores_into(out);
    if (!opts->use_aggregation) return;
    const std::size_t n = leaf->counts.size();
    // Goes from the leaf to the root, so out already holds the blend of everything below when an
    // ancestor is mixed in.
    for (const MondrianNodeClassifier* a = leaf->parent; a != nullptr; a = a->parent) {
        const float w = share(a->weight, a->log_weight_tree);
        for (std::size_t c = 0; c < n; ++c) out[c] = mix(out[c], a->score(static_cast<int32_t>(c)), w);
    }
}

std::vector<float> MondrianTreeClassifier::predict_one_proba(std::span<const float> x) const {
    std::vector<float> p(static_cast<std::size_t>(opts->n_classes));
    predict_proba_into(x, p.data());
    return p;
}

float MondrianTreeRegressor::predict_one(std::span<const float> x) const {
    const MondrianNodeRegressor* leaf = get_sample_leaf(x);
    float p = leaf->mean;
    if (!opts->use_aggregation) return p;
    for (const MondrianNodeRegressor* a = leaf->parent; a != nullptr; a = a->parent)
        p = mix(p, a->mean, share(a->weight, a->log_weight_tree));
    return p;
}
