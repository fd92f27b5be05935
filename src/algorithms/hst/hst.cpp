#include "algorithms/hst/hst.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

// ---- HSTBranch ------------------------------------------------------------------------

HSTBranch::HSTBranch(std::unique_ptr<HSTBranch> left_, std::unique_ptr<HSTBranch> right_, int32_t feature_,
                     float threshold_, float window_mass_, float reference_mass_)
    : left(std::move(left_)),
      right(std::move(right_)),
      feature(feature_),
      threshold(threshold_),
      window_mass(window_mass_),
      reference_mass(reference_mass_) {}

namespace {

// A node's own fields, children left out.
void copy_fields(const HSTBranch& from, HSTBranch& to) {
    to.feature = from.feature;
    to.threshold = from.threshold;
    to.window_mass = from.window_mass;
    to.reference_mass = from.reference_mass;
    to.stamp = from.stamp;
}

}  // namespace

HSTBranch::HSTBranch(const HSTBranch& other) {
    copy_fields(other, *this);
    std::vector<std::pair<const HSTBranch*, HSTBranch*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        for (auto [from_child, to_child] : {std::pair{&from->left, &to->left}, std::pair{&from->right, &to->right}}) {
            if (!*from_child) continue;
            *to_child = std::make_unique<HSTBranch>();
            copy_fields(**from_child, **to_child);
            pending.emplace_back(from_child->get(), to_child->get());
        }
    }
}

HSTBranch& HSTBranch::operator=(const HSTBranch& other) {
    if (this != &other) *this = HSTBranch(other);
    return *this;
}

HSTBranch::~HSTBranch() { ko::persist::dismantle(*this); }

void HSTBranch::persist_loaded() const {
    if (static_cast<bool>(left) != static_cast<bool>(right))
        throw std::runtime_error("invalid HalfSpaceTrees state: a node with one child");
}

// ---- tree construction -----------------------------------------------------------------

namespace {

// A double in [0, 1) from two 31-bit draws (53 bits of randomness).
double canonical_double(std::minstd_rand0& engine) {
    constexpr double range = 2147483646.0;  // engine.max() - engine.min() + 1
    const double r1 = static_cast<double>(engine() - 1);
    const double r2 = static_cast<double>(engine() - 1);
    const double u = (r1 + r2 * range) / (range * range);
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

// A float in [0, 1) from one draw.
float canonical_float(std::minstd_rand0& engine) {
    const float u = static_cast<float>(engine() - 1) / 2147483646.0f;
    return u >= 1.0f ? std::nextafter(1.0f, 0.0f) : u;
}

// A feature index drawn with probability proportional to the widths of
// `box`; with a single feature nothing is drawn. The index is the first whose
// running share of the total width reaches the draw, the last one if none
// before it does.
int32_t draw_feature(std::span<const std::pair<float, float>> box, std::minstd_rand0& engine) {
    const std::size_t n = box.size();
    if (n < 2) return 0;
    double total = 0.0;
    for (const auto& [low, high] : box) total += static_cast<double>(high - low);
    const double u = canonical_double(engine);
    double running = 0.0;
    for (std::size_t f = 0; f + 1 < n; ++f) {
        running += static_cast<double>(box[f].second - box[f].first) / total;
        if (!(running < u)) return static_cast<int32_t>(f);
    }
    return static_cast<int32_t>(n - 1);
}

int64_t nodes_per_tree(int32_t height) { return (int64_t{1} << (height + 1)) - 1; }

}  // namespace

std::unique_ptr<HSTBranch> HalfSpaceTrees::make_padded_tree(std::span<std::pair<float, float>> box, int32_t h,
                                                            float padding, std::minstd_rand0& engine) {
    if (h == 0) return std::make_unique<HSTBranch>();
    const int32_t f = draw_feature(box, engine);
    auto& [low, high] = box[static_cast<std::size_t>(f)];
    const float pad = padding * (high - low);
    const float a = low + pad;
    const float b = high - pad;
    const float t = (b - a) * canonical_float(engine) + a;

    const std::pair<float, float> saved = box[static_cast<std::size_t>(f)];
    high = t;
    auto left = make_padded_tree(box, h - 1, padding, engine);
    box[static_cast<std::size_t>(f)] = {t, saved.second};
    auto right = make_padded_tree(box, h - 1, padding, engine);
    box[static_cast<std::size_t>(f)] = saved;
    return std::make_unique<HSTBranch>(std::move(left), std::move(right), f, t, 0.0f, 0.0f);
}

// ---- HalfSpaceTrees ----------------------------------------------------------------------

namespace {

// What a model of this shape needs to exist at all, with at most `max_nodes`
// nodes in all (a build makes fewer than a stored state may hold). A window of
// 0 or less is allowed: it never completes. A single feature is allowed: every
// split draws its threshold only.
void check_shape(int32_t n_trees, int32_t height, std::size_t n_features, int64_t max_nodes) {
    if (n_trees < 1)
        throw std::invalid_argument("HalfSpaceTrees needs at least one tree, n_trees is " + std::to_string(n_trees));
    if (height < 0)
        throw std::invalid_argument("HalfSpaceTrees needs a height of 0 or more, height is " + std::to_string(height));
    if (n_features < 1)
        throw std::invalid_argument("HalfSpaceTrees needs at least one numeric feature, it has " +
                                    std::to_string(n_features));
    if (n_features > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("HalfSpaceTrees: more numeric features than a 32-bit count holds");
    // Past height 30 a single tree is beyond either node limit; the shift in
    // nodes_per_tree stays in range.
    if (height > 30 || n_trees > max_nodes / nodes_per_tree(height))
        throw std::invalid_argument("HalfSpaceTrees of " + std::to_string(n_trees) + " trees of height " +
                                    std::to_string(height) + " would exceed " + std::to_string(max_nodes) +
                                    " nodes");
}

}  // namespace

void HalfSpaceTrees::check_configuration(int32_t n_trees, int32_t height, std::size_t n_features) {
    check_shape(n_trees, height, n_features, kMaxBuildNodes);
    const int64_t nodes = n_trees * nodes_per_tree(height);
    if (static_cast<uint64_t>(n_features) > static_cast<uint64_t>(kMaxNodeFeatures / nodes))
        throw std::invalid_argument("HalfSpaceTrees of " + std::to_string(nodes) + " nodes over " +
                                    std::to_string(n_features) + " features would cost more than " +
                                    std::to_string(kMaxNodeFeatures) + " nodes x features to build");
}

HalfSpaceTrees::HalfSpaceTrees(int32_t n_trees_, int32_t height_, int32_t window_size_,
                               const std::vector<std::pair<float, float>>& limits)
    : n_trees(n_trees_), height(height_), window_size(window_size_) {
    check_configuration(n_trees, height, limits.size());
    for (std::size_t i = 0; i < limits.size(); ++i)
        if (!(limits[i].first <= limits[i].second))
            throw std::invalid_argument("HalfSpaceTrees: the limits of feature " + std::to_string(i) +
                                        " have low above high");

    // Every model built with the same arguments gets the same trees.
    std::minstd_rand0 engine(1);
    trees.reserve(static_cast<std::size_t>(n_trees));
    std::vector<std::pair<float, float>> box = limits;
    for (int32_t i = 0; i < n_trees; ++i) trees.push_back(make_padded_tree(box, height, 0.15f, engine));
    stop_mass = static_cast<float>(static_cast<double>(window_size) * 0.1);
    // The record count of a window over all trees, formed in 64 bits: it
    // exceeds 32 bits for large windows.
    const int64_t count_product = static_cast<int64_t>(n_trees) * window_size;
    score_scale = static_cast<float>(static_cast<double>(count_product) * (std::pow(2.0, height + 1) - 1.0));
    dims.numeric_count = static_cast<int32_t>(limits.size());
}

void HalfSpaceTrees::check_width(std::size_t record_width) const {
    require_count(dims.numeric_count, record_width, "numeric");
}

void HalfSpaceTrees::learn_prechecked(const input_data& record) { learn_values(record.numeric); }

void HalfSpaceTrees::learn_one(std::span<const float> values) {
    check_width(values.size());
    learn_values(values);
}

// The trees are walked side by side, one level of every tree at a time: the
// nodes of the next level, one per tree, are then fetched from memory
// together instead of one after the other.

void HalfSpaceTrees::learn_values(std::span<const float> values) {
    // Every node on the path of `values` gains 1 in the current window.
    std::vector<HSTBranch*>& level = scratch.learn_cursors;
    level.clear();
    for (auto& tree : trees) level.push_back(tree.get());
    while (!level.empty()) {
        std::size_t kept = 0;
        for (HSTBranch* node : level) {
            node->settle(windows_ended);
            node->window_mass += 1.0f;
            if (!node->is_leaf()) level[kept++] = node->next(values);
        }
        level.resize(kept);
    }
    // A window of 0 or less never completes; its count stops at the largest
    // int32 instead of overflowing.
    if (window_count < std::numeric_limits<int32_t>::max()) ++window_count;
    if (window_count == window_size) {
        // Every node's window mass becomes its reference mass: the nodes
        // catch up when next visited (see HSTBranch).
        ++windows_ended;
        in_first_window = false;
        window_count = 0;
    }
}

float HalfSpaceTrees::predict_one_fs(std::span<const float> values, std::span<float> feature_scores) const {
    check_width(values.size());
    check_width(feature_scores.size());
    return score_values(values, feature_scores);
}

float HalfSpaceTrees::score_values(std::span<const float> values, std::span<float> feature_scores) const {
    if (in_first_window) return 0.0f;

    // Each tree sums reference_mass x 2^depth along the path of `values`,
    // stopping at a leaf or at the first node whose reference mass is below
    // stop_mass (that node counted); each term also goes to the score of the
    // node's feature. The terms are found level by level over all trees, then
    // added up tree by tree, each tree's in path order, as one tree after the
    // other would add them.
    const std::size_t n = trees.size();
    std::vector<Scratch::Term>& terms = scratch.terms;  // level k of tree t at k * n + t
    std::vector<uint32_t>& path_length = scratch.path_length;
    std::vector<Scratch::Walk>& level = scratch.level;  // the trees still walking
    path_length.assign(n, 0);
    level.clear();
    for (std::size_t t = 0; t < n; ++t) level.push_back({trees[t].get(), t});
    float weight = 1.0f;  // 2^depth
    for (std::size_t depth = 0; !level.empty(); ++depth, weight *= 2.0f) {
        if (terms.size() < (depth + 1) * n) terms.resize((depth + 1) * n);
        std::size_t kept = 0;
        for (const auto [node, t] : level) {
            const float mass = node->reference_mass_at(windows_ended);
            terms[depth * n + t] = {node->feature, weight * mass};
            ++path_length[t];
            if (!node->is_leaf() && !(stop_mass > mass)) level[kept++] = {node->next(values), t};
        }
        level.resize(kept);
    }
    float sum = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        float tree_sum = 0.0f;
        for (std::size_t depth = 0; depth < path_length[t]; ++depth) {
            const auto& term = terms[depth * n + t];
            feature_scores[static_cast<std::size_t>(term.feature)] += term.value;
            tree_sum += term.value;
        }
        sum += tree_sum;
    }
    const float score = 1.0f - sum / score_scale;

    const std::size_t width = feature_scores.size();
    if (width == 1) {
        // The one feature carries all the mass there is: its share is 1.
        feature_scores[0] = 1.0f;
        return score;
    }
    float total = 0.0f;
    for (float fs : feature_scores) total += fs;
    for (float& fs : feature_scores) {
        if (total == 0.0f)
            fs = static_cast<float>(1.0 / static_cast<double>(width));
        else
            fs = static_cast<float>((1.0 - static_cast<double>(fs / total)) / static_cast<double>(width - 1));
    }
    return score;
}

void HalfSpaceTrees::predict_prechecked(const input_data& record, output::Output& result) {
    // The feature scores are summed in place, in the result.
    auto& feature_scores = *result.mutable_feature_score();
    feature_scores.Clear();
    feature_scores.Resize(static_cast<int>(record.numeric.size()), 0.0f);
    result.set_score(score_values(record.numeric, {feature_scores.mutable_data(), record.numeric.size()}));
}

void HalfSpaceTrees::settle_all() const {
    // Learning stamps only the current window on the nodes it passes: until a
    // window ends, every node stays up to date.
    if (settled_at == windows_ended) return;
    for (const auto& tree : trees)
        if (tree) ko::persist::for_each_node(*tree, [this](HSTBranch& node) { node.settle(windows_ended); });
    settled_at = windows_ended;
}

bool HalfSpaceTrees::operator==(const Model& other) const {
    if (typeid(other) != typeid(*this)) return false;
    settle_all();
    static_cast<const HalfSpaceTrees&>(other).settle_all();
    return Persisted::operator==(other);
}

void HalfSpaceTrees::persist_loaded() {
    auto bad = [](const std::string& what) { throw std::runtime_error("invalid HalfSpaceTrees state: " + what); };
    try {
        // The cost of building is paid: a state loads whatever its build cost.
        check_shape(n_trees, height, dims.numeric_count < 0 ? 0 : static_cast<std::size_t>(dims.numeric_count),
                    kMaxNodes);
    } catch (const std::invalid_argument& e) {
        bad(e.what());
    }
    if (trees.size() != static_cast<std::size_t>(n_trees)) bad("the tree count differs from n_trees");
    if (window_size > 0) {
        if (window_count < 0 || window_count >= window_size) bad("window_count outside [0, window_size)");
    } else {
        // Such a window never completes: its count only grows.
        if (window_count < 0) bad("a negative window_count");
        if (!in_first_window) bad("a window that never completes marked complete");
    }

    // Every tree is complete: its leaves, and only they, at depth `height`.
    std::vector<std::pair<const HSTBranch*, int32_t>> stack;
    for (const auto& tree : trees) {
        if (!tree) bad("a missing tree");
        stack.emplace_back(tree.get(), 0);
    }
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        // Leaves count too: their mass lands on their feature's score.
        if (node->feature < 0 || node->feature >= dims.numeric_count) bad("a node tests a feature beyond the width");
        if (node->is_leaf() != (depth == height)) bad("a tree that is not complete to the configured height");
        if (node->left) stack.emplace_back(node->left.get(), depth + 1);
        if (node->right) stack.emplace_back(node->right.get(), depth + 1);
    }
    // The nodes just read hold their masses as of now.
    windows_ended = 0;
    settled_at = 0;
}
