/*
 * Two online forests, one giving class probabilities and one a real number, each the plain average
 * of its trees' answers. A constructor checks its arguments, fills the options and then builds
 * trees that hold raw pointers to the forest's options and random engine. Records pass the shape
 * and label checks before the trees learn them one after another, drawing from that shared engine,
 * so tree order affects the result. After a copy or a load the pointers have to be set again with
 * relink before the trees are used.
 */
#include "algorithms/amf/amf.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---- shared steps -------------------------------------------------------------------

void ko::amf::check_numeric(std::span<const float> x, int32_t n_features, const char* who) {
    // The cast relies on n_features being non-negative, which the constructors and the load checks
    // ensure; a negative count would turn into a huge width.
    const auto n = static_cast<std::size_t>(n_features);
    if (x.size() < n)
        throw std::invalid_argument(std::string(who) + " needs " + std::to_string(n) + " numeric values, got " +
                                    std::to_string(x.size()));
    // NaN passes this test, since isinf is false for it. Values from position n on are not looked
    // at, so an infinity there is accepted.
    for (std::size_t f = 0; f < n; ++f)
        if (std::isinf(x[f]))
            throw std::invalid_argument(std::string(who) + " cannot take an infinite numeric value (position " +
                                        std::to_string(f) + ")");
}

namespace {

// Both checked before any tree is made; `n_classes` is 0 for the regressor.
void check_counts(const char* who, int32_t n_features, int32_t n_estimators) {
    if (n_features < 0 || n_features > ko::amf::kMaxFeatures)
        throw std::invalid_argument(std::string(who) + " n_features must be between 0 and " +
                                    std::to_string(ko::amf::kMaxFeatures) + ", got " + std::to_string(n_features));
    if (n_estimators < 1 || n_estimators > ko::amf::kMaxEstimators)
        throw std::invalid_argument(std::string(who) + " n_estimators must be between 1 and " +
                                    std::to_string(ko::amf::kMaxEstimators) + ", got " +
                                    std::to_string(n_estimators));
}

// Bounds the numbers held per layer of nodes, one node per tree. With 10 trees, 20 features and 3
// classes, per_node is 23 and values is 230. The products are taken in 64 bits so that large
// arguments cannot wrap around and slip under the limit.
void check_forest_size(const char* who, int32_t n_features, int32_t n_estimators, int32_t n_classes) {
    const int64_t per_node = int64_t{n_features} + n_classes;
    const int64_t values = int64_t{n_estimators} * per_node;
    if (values > ko::amf::kMaxForestNodeValues)
        throw std::invalid_argument(std::string(who) + " n_estimators " + std::to_string(n_estimators) + " x " +
                                    std::to_string(per_node) + " values per node (n_features and classes) is " +
                                    std::to_string(values) + ", more than " +
                                    std::to_string(ko::amf::kMaxForestNodeValues));
}

// The record's lists against the dimensions, except that the numeric values
// need only cover positions 0 .. n_features-1: the trees read no further, so
// values beyond them are ignored.
void check_width(const dimensions& dims, int32_t n_features, const record_shape& shape) {
    // The numeric count is opened in a copy, so require_shape still judges the other lists while
    // the width is tested separately below. With n_features 4, a record of 6 numeric values is
    // accepted and one of 3 is refused.
    dimensions others = dims;
    others.numeric_count = -1;
    require_shape(others, shape);
    if (shape.numeric < static_cast<std::size_t>(n_features))
        throw std::invalid_argument("record has " + std::to_string(shape.numeric) +
                                    " numeric values, the model reads " + std::to_string(n_features));
}

// Smoothing of 0 leaves an empty node at 0/0 and an unseen class with an
// infinite loss, which turns the aggregation weights into NaN; an infinite
// one gives infinity over infinity.
bool usable_dirichlet(float dirichlet) { return dirichlet > 0.0f && std::isfinite(dirichlet); }

// The trees, each pointing at the forest's options and engine, each node at
// them and at its parent: one walk per tree with an explicit stack.
template <class Forest>
void relink(Forest& forest) {
    // The links are raw addresses inside this particular forest object, so they hold only while it
    // stays where it is. A root gets a null parent, and every other node gets its parent when that
    // parent is visited.
    for (auto& tree : forest.trees) {
        tree->opts = &forest.opts;
        tree->rng = &forest.rng;
        tree->root->parent = nullptr;
        ko::persist::for_each_node(*tree->root, [&](auto& node) {
            node.opts = &forest.opts;
            node.rng = &forest.rng;
            for (auto& child : node.children)
                if (child) child->parent = &node;
        });
    }
}

// Makes the empty forest `copy` hold the stored state of `source` and its
// engine where it stands (the dimensions are the caller's).
template <class Forest>
void copy_forest(const Forest& source, Forest& copy) {
    // The options and the engine are copied by value, so the copy learns independently, yet draws
    // the same numbers as the source would from this point on.
    copy.n_estimators = source.n_estimators;
    copy.opts = source.opts;
    copy.rng = source.rng;
    copy.trees.reserve(source.trees.size());
    for (const auto& tree : source.trees) {
        using Tree = std::decay_t<decltype(*tree)>;
        // The new tree takes over the iteration count and the nodes only; its links are left to
        // relink.
        auto t = std::make_unique<Tree>();
        t->iteration = tree->iteration;
        if (tree->root) t->root = std::make_unique<typename Tree::NodeType>(*tree->root);
        copy.trees.push_back(std::move(t));
    }
    // This comes last because it walks the trees already placed in the copy. Without it, the
    // copied trees would not be tied to the copy's own options and engine.
    relink(copy);
}

// Two missing trees are equal, and a missing one differs from a present one. Options are compared
// by value through each tree's pointer, so both trees must have been linked first.
template <class Tree>
bool same_tree(const Tree* a, const Tree* b) {
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a == nullptr) return true;
    if (!(*a->opts == *b->opts) || a->iteration != b->iteration) return false;
    if ((a->root == nullptr) != (b->root == nullptr)) return false;
    return a->root == nullptr || *a->root == *b->root;
}

// Trees are compared position by position, so the same trees in another order count as different.
// The engine is not compared: two equal forests may still draw different numbers when they learn
// on.
template <class Forest>
bool same_forest(const Forest& a, const Forest& b) {
    if (a.n_estimators != b.n_estimators || !(a.opts == b.opts) || a.trees.size() != b.trees.size()) return false;
    for (std::size_t i = 0; i < a.trees.size(); ++i)
        if (!same_tree(a.trees[i].get(), b.trees[i].get())) return false;
    return true;
}

// What learning and prediction rely on, for every tree and node.
template <class Forest, class CheckStats>
void check_loaded(const Forest& forest, const char* who, CheckStats&& check_stats) {
    // Throws at the first broken rule, so each later check may rely on the earlier ones, such as
    // following tree->root once it is known to exist.
    const auto fail = [&](const std::string& what) {
        throw std::runtime_error(std::string("invalid ") + who + " state: " + what);
    };
    const int32_t n_features = forest.opts.n_features;
    if (n_features < 0 || n_features > ko::amf::kMaxFeatures) fail("n_features out of range");
    // Predictions divide by n_estimators, and the next line casts it to an unsigned size; both
    // need it to be at least 1.
    if (forest.n_estimators < 1) fail("n_estimators below 1");
    if (static_cast<std::size_t>(forest.n_estimators) != forest.trees.size()) fail("not n_estimators trees");
    for (const auto& tree : forest.trees) {
        if (!tree) fail("a missing tree");
        if (!tree->root) fail("a tree without a root");
        ko::persist::for_each_node(*tree->root, [&](const auto& node) {
            // Each node's box has one range per feature.
            if (node.range.size() != static_cast<std::size_t>(n_features)) fail("a box of another width");
            if (!check_stats(node)) fail("node statistics of another size");
            const bool left = node.children[0] != nullptr;
            const bool right = node.children[1] != nullptr;
            // Once both children are known to be present or both absent, the left one can stand
            // for the pair in the next test.
            if (left != right) fail("a node with one child");
            // Equality is the error here: a leaf with children has both flags true, and a branch
            // without children has both false.
            if (node.is_leaf == left) fail(node.is_leaf ? "a leaf with children" : "a branch without children");
            // A branch's split feature is an index into the record's numeric values, so it must
            // lie within the checked width. Leaves are exempt, as they do not split.
            if (!node.is_leaf && (node.split_info.feature < 0 || node.split_info.feature >= n_features))
                fail("a split on a feature beyond the width");
        });
    }
}

// The index of the first maximum: a later entry wins only when strictly
// greater (so ties keep the lower index, and a NaN is never chosen unless it
// is the first entry).
int32_t first_maximum(const std::vector<float>& p) {
    // For {0.2, 0.4, 0.4} the result is 1. An empty vector gives 0.
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] > p[best]) best = i;
    return static_cast<int32_t>(best);
}

}  // namespace

// ---- classifier ---------------------------------------------------------------------

AMFClassifier::AMFClassifier() = default;

// The seed is reduced to its low 32 bits, so seeds that differ by a multiple of 2^32 start the
// same engine; -1 becomes 4294967295.
AMFClassifier::AMFClassifier(int32_t n_features, int32_t n_classes, int32_t n_estimators_, float step,
                             bool use_aggregation, float dirichlet, bool split_pure, int64_t seed)
    : rng(static_cast<uint32_t>(seed)) {
    check_counts("AMFClassifier", n_features, n_estimators_);
    // At least two classes are needed because prediction reports the probability of class 1 as the
    // score.
    if (n_classes < 2 || n_classes > ko::amf::kMaxClasses)
        throw std::invalid_argument("AMFClassifier n_classes must be between 2 and " +
                                    std::to_string(ko::amf::kMaxClasses) + ", got " + std::to_string(n_classes));
    // Runs after the single counts are known to be in range, so its factors are neither negative
    // nor unbounded.
    check_forest_size("AMFClassifier", n_features, n_estimators_, n_classes);
    if (!usable_dirichlet(dirichlet))
        throw std::invalid_argument("AMFClassifier dirichlet must be positive and finite, got " +
                                    std::to_string(dirichlet));
    dims.numeric_count = n_features;
    n_estimators = n_estimators_;
    // The fields are filled by position, and dirichlet comes before use_aggregation here, unlike
    // in the constructor's parameters. The options are set before the trees are made because the
    // trees are handed their address.
    opts = AMFOptsClassifier{n_features, n_classes, step, dirichlet, use_aggregation, split_pure};
    initialise_trees();
}

AMFClassifier::~AMFClassifier() = default;

// Discards whatever trees exist and makes n_estimators fresh ones, each given the addresses of
// this object's options and engine.
void AMFClassifier::initialise_trees() {
    trees.clear();
    trees.resize(static_cast<std::size_t>(n_estimators));
    for (auto& tree : trees) tree = std::make_unique<MondrianTreeClassifier>(&opts, &rng);
}

void AMFClassifier::check_record_shape(const record_shape& shape, bool learning) const {
    check_width(dims, opts.n_features, shape);
    // Only the first n_features values are examined, in line with the width rule that ignores the
    // rest. The label is judged only for learning, so a record to predict may carry any label.
    refuse_values(shape, static_cast<std::size_t>(opts.n_features), refused_values::infinite, "AMFClassifier");
    if (learning) check_label(shape.label);
}

// With 3 classes, -0.5 is accepted as class 0 and 2.9 as class 2, while -1 and 3 are refused. The
// condition is written as a negated range so that NaN, which fails both comparisons, is refused
// too.
void AMFClassifier::check_label(float label) const {
    // Labels become class indices by truncation toward zero.
    if (!(label > -1.0f && label < static_cast<float>(opts.n_classes)))
        throw std::invalid_argument("class label " + std::to_string(label) + " is outside [0, " +
                                    std::to_string(opts.n_classes) + ")");
}

// The numeric values are checked again, but the label is not: it must already have passed
// check_label, since the cast turns it directly into a class index (1.7 becomes 1).
void AMFClassifier::learn_prechecked(const input_data& record) {
    ko::amf::check_numeric(record.numeric, opts.n_features, "AMFClassifier");
    learn_checked(record.numeric, static_cast<int32_t>(record.label));
}

// An entry for callers that hold a span and an integer label. It makes its own range check because
// check_label is not on this path.
void AMFClassifier::learn_one_with_label(std::span<const float> x, int32_t y) {
    ko::amf::check_numeric(x, opts.n_features, "AMFClassifier");
    if (y < 0 || y >= opts.n_classes)
        throw std::invalid_argument("class label " + std::to_string(y) + " is outside [0, " +
                                    std::to_string(opts.n_classes) + ")");
    learn_checked(x, y);
}

void AMFClassifier::learn_checked(std::span<const float> x, int32_t y) {
    // The trees draw from the one engine in this order.
    for (auto& tree : trees) tree->learn_one_with_label(x, y);
}

// Overwrites the n_classes entries of `out` with the mean over the trees. Two trees giving {0.2,
// 0.8} and {0.6, 0.4} sum to {0.8, 1.2} and yield {0.4, 0.6}.
void AMFClassifier::predict_into(std::span<const float> x, float* out) const {
    const auto n = static_cast<std::size_t>(opts.n_classes);
    // A scratch buffer per thread, kept between calls to save allocations. It is not cleared
    // between trees, so each tree must write all n entries.
    thread_local std::vector<float> q;
    q.resize(n);
    std::fill(out, out + n, 0.0f);
    for (const auto& tree : trees) {
        tree->predict_proba_into(x, q.data());
        for (std::size_t c = 0; c < n; ++c) out[c] += q[c];
    }
    // Dividing by n_estimators gives the mean because it equals the number of trees, a rule the
    // constructor sets up and loading enforces.
    const auto count = static_cast<float>(n_estimators);
    for (std::size_t c = 0; c < n; ++c) out[c] /= count;
}

// Checks the values first, then returns a vector of its own with one probability per class,
// indexed by class.
std::vector<float> AMFClassifier::predict_one_proba(std::span<const float> x) const {
    ko::amf::check_numeric(x, opts.n_features, "AMFClassifier");
    std::vector<float> p(static_cast<std::size_t>(opts.n_classes));
    predict_into(x, p.data());
    return p;
}

void AMFClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    ko::amf::check_numeric(record.numeric, opts.n_features, "AMFClassifier");
    // A separate buffer from the one inside predict_into, so the running sums and a single tree's
    // answer do not overwrite each other.
    thread_local std::vector<float> p;
    p.resize(static_cast<std::size_t>(opts.n_classes));
    predict_into(record.numeric, p.data());
    // The score is the probability of class 1 even when there are more than two classes; the full
    // list and the chosen class follow.
    result.set_score(p[1]);
    result.mutable_class_probabilities()->Assign(p.begin(), p.end());
    // The first strict maximum, as the classifier has always chosen.
    result.set_predicted_class(first_maximum(p));
}

// Only the base part is copied directly; the forest's own members start out empty, as copy_forest
// expects, and are filled there.
AMFClassifier::AMFClassifier(const AMFClassifier& other) : Persisted(other) { copy_forest(other, *this); }

// Links the loaded trees to this object; learning and even comparison follow those pointers.
void AMFClassifier::deserialize_hooks() { relink(*this); }

// A model of another class fails the cast and compares unequal instead of throwing.
bool AMFClassifier::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const AMFClassifier*>(&other);
    return o != nullptr && same_forest(*this, *o);
}

void AMFClassifier::persist_loaded() {
    if (opts.n_classes < 2 || opts.n_classes > ko::amf::kMaxClasses)
        throw std::runtime_error("invalid AMFClassifier state: n_classes out of range");
    if (!usable_dirichlet(opts.dirichlet))
        throw std::runtime_error("invalid AMFClassifier state: dirichlet not positive and finite");
    // The class count has been checked by now, so the cast is sound and each node can be required
    // to hold exactly one count per class.
    const auto classes = static_cast<std::size_t>(opts.n_classes);
    check_loaded(*this, "AMFClassifier", [&](const MondrianNodeClassifier& n) { return n.counts.size() == classes; });
}

// ---- regressor ----------------------------------------------------------------------

AMFRegressor::AMFRegressor() = default;

// Follows the same order as the classifier: counts, forest size, options, then trees. With 0
// classes, the size limit counts n_features values per node.
AMFRegressor::AMFRegressor(int32_t n_features, int32_t n_estimators_, float step, bool use_aggregation,
                           float dirichlet, int64_t seed)
    : rng(static_cast<uint32_t>(seed)) {
    check_counts("AMFRegressor", n_features, n_estimators_);
    check_forest_size("AMFRegressor", n_features, n_estimators_, 0);
    dims.numeric_count = n_features;
    n_estimators = n_estimators_;
    opts = AMFOptsRegressor{n_features, step, dirichlet, use_aggregation};
    initialise_trees();
}

AMFRegressor::~AMFRegressor() = default;

void AMFRegressor::initialise_trees() {
    trees.clear();
    trees.resize(static_cast<std::size_t>(n_estimators));
    for (auto& tree : trees) tree = std::make_unique<MondrianTreeRegressor>(&opts, &rng);
}

// Width and infinities are settled before the label, whose check has to look into the trees.
void AMFRegressor::check_record_shape(const record_shape& shape, bool learning) const {
    check_width(dims, opts.n_features, shape);
    refuse_values(shape, static_cast<std::size_t>(opts.n_features), refused_values::infinite, "AMFRegressor");
    if (learning) check_label(shape.label);
}

// The magnitude of the labels learned: the largest sum of labels (count times
// mean) among the roots of the trees and their children, which every label
// reaches and which hold the largest sums.
double AMFRegressor::learned_magnitude() const {
    // Children are included because labels of opposite sign cancel in the root. With 3 samples of
    // mean 5 on one side and 1 of mean -5 on the other, the root holds 4 x 2.5 = 10 but the left
    // child 15, so the result is 15.
    double largest = 0.0;
    const auto take = [&largest](const MondrianNodeRegressor& node) {
        // The count is widened first so that the product is formed in double precision. A NaN
        // product leaves `largest` as it was, since std::max keeps its first argument when the
        // comparison is false.
        largest = std::max(largest, std::fabs(static_cast<double>(node.n_samples) * node.mean));
    };
    for (const auto& tree : trees) {
        // A forest without trees or roots gives 0.
        if (!tree || !tree->root) continue;
        take(*tree->root);
        for (const auto& child : tree->root->children)
            if (child) take(*child);
    }
    return largest;
}

// The bound is worked out afresh from the current trees on each call, so the same label may be
// judged differently as learning goes on.
void AMFRegressor::check_label(float label) const {
    if (!std::isfinite(label)) throw std::invalid_argument("AMFRegressor: the label must be a finite number");
    refuse_label_beyond_learned(label, learned_magnitude(), "AMFRegressor");
}

void AMFRegressor::learn_prechecked(const input_data& record) {
    learn_one_with_real_label(record.numeric, record.label);
}

// Both checks finish before the first tree learns, so a refused record leaves every tree
// unchanged. learn_prechecked comes through here as well and so has its label checked again.
void AMFRegressor::learn_one_with_real_label(std::span<const float> x, float y) {
    ko::amf::check_numeric(x, opts.n_features, "AMFRegressor");
    check_label(y);
    for (auto& tree : trees) tree->learn_one_with_real_label(x, y);
}

// The sum in double precision where single precision overflows (labels near
// the float's limit).
float AMFRegressor::predict_checked(std::span<const float> x) const {
    // Two trees predicting 3e38 overflow the float sum to infinity, while the double sum 6e38
    // halves to 3e38, which fits a float again. Whenever the float mean is finite it is the one
    // returned.
    float sum = 0.0f;
    double wide = 0.0;
    for (const auto& tree : trees) {
        const float p = tree->predict_one(x);
        sum += p;
        wide += p;
    }
    const float mean = sum / static_cast<float>(n_estimators);
    return std::isfinite(mean) ? mean : static_cast<float>(wide / static_cast<double>(n_estimators));
}

float AMFRegressor::predict_one(std::span<const float> x) const {
    ko::amf::check_numeric(x, opts.n_features, "AMFRegressor");
    return predict_checked(x);
}

// Sets only the score; the value check happens in predict_one.
void AMFRegressor::predict_prechecked(const input_data& record, output::Output& result) {
    result.set_score(predict_one(std::span<const float>(record.numeric)));
}

// As with the classifier, the trees are rebuilt and linked to the new object rather than sharing
// the source's options and engine.
AMFRegressor::AMFRegressor(const AMFRegressor& other) : Persisted(other) { copy_forest(other, *this); }

void AMFRegressor::deserialize_hooks() { relink(*this); }

bool AMFRegressor::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const AMFRegressor*>(&other);
    return o != nullptr && same_forest(*this, *o);
}

// There is no class count to measure node statistics against, so that test passes for every node;
// the rules on boxes, children and split features still apply.
void AMFRegressor::persist_loaded() {
    check_loaded(*this, "AMFRegressor", [](const MondrianNodeRegressor&) { return true; });
}
