#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/gini_merit.hpp"
#include "algorithms/hoeffding_tree/hellinger_distance.hpp"
#include "algorithms/hoeffding_tree/info_gain.hpp"
#include "common/diagnostics.hpp"
#include "common/interrupt.hpp"
#include "hoeffding_node_impl.hpp"
#include "merit_kernels.hpp"
#include "python_host/unlocked_wait.hpp"
#include "threshold_scan.hpp"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Counters saturate: a stream may outlive 2^31 records, and a count that
// wrapped would write a state the loader refuses.
inline void bump(int32_t& x) {
    if (x != std::numeric_limits<int32_t>::max()) ++x;
}

void check_classes(int32_t n_classes) {
    using T = HoeffdingTreeClassifier;
    if (n_classes < 1 || n_classes > T::kMaxClasses)
        throw std::invalid_argument("n_classes must be between 1 and " + std::to_string(T::kMaxClasses) + ", got " +
                                    std::to_string(n_classes) + " (HoeffdingTreeClassifier's nClasses)");
}

std::string label_text(float label) {
    std::ostringstream out;
    out << label;
    return out.str();
}

[[noreturn]] void out_of_classes(const std::string& label, int32_t n_classes) {
    throw std::invalid_argument("class label " + label + " is outside [0, " + std::to_string(n_classes) + ")");
}

}  // namespace

template class HoeffdingNode<HoeffdingTreeClassifier, ValueTable<int64_t>, ValueTable<float>>;

HoeffdingTreeClassifier::HoeffdingTreeClassifier() = default;

HoeffdingTreeClassifier::HoeffdingTreeClassifier(const HoeffdingTreeClassifier& other) : Persisted(other) {
    ko::persist::copy_stored(other, *this);
}

HoeffdingTreeClassifier& HoeffdingTreeClassifier::operator=(const HoeffdingTreeClassifier& other) {
    if (this != &other) *this = HoeffdingTreeClassifier(other);
    return *this;
}

HoeffdingTreeClassifier::~HoeffdingTreeClassifier() { ko::persist::dismantle(*this); }

HoeffdingTreeClassifier::HoeffdingTreeClassifier(float delta_, float tau_, int32_t grace_period_, int32_t n_numeric_,
                                                 int32_t n_categorical_, int32_t n_classes_,
                                                 std::string leaf_pred_method_, std::string split_method_,
                                                 std::vector<int32_t> categ_features_,
                                                 const LabelCounts& class_counts_, bool root)
    : Persisted(delta_, tau_, grace_period_, n_numeric_, n_categorical_, std::move(leaf_pred_method_),
                std::move(categ_features_)),
      n_classes(n_classes_),
      split_method(std::move(split_method_)) {
    if (!bind_methods())
        throw std::invalid_argument(
            "Unknown split method: " + (split_method.empty() ? "the entry has no \"splitMethod\"" : split_method) +
            " (HoeffdingTreeClassifier's splitMethod takes \"gini\", \"info_gain\" or \"hellinger\")");
    check_classes(n_classes);
    check_settings(grace_period, n_numeric, n_categorical);
    init_fields(root);
    for (const auto& [label, count] : class_counts_) {
        if (label < 0 || label >= n_classes) out_of_classes(std::to_string(label), n_classes);
        if (count < 1) throw std::invalid_argument("class counts must be positive");
    }
    for (const auto& [label, count] : class_counts_) class_counts.set(label, count);
}

bool HoeffdingTreeClassifier::bind_methods() {
    majority_leaf = leaf_pred_method == "mc";
    if (split_method == "gini")
        criterion = Criterion::gini;
    else if (split_method == "info_gain")
        criterion = Criterion::info_gain;
    else if (split_method == "hellinger")
        criterion = Criterion::hellinger;
    else
        criterion = Criterion::none;
    return criterion != Criterion::none;
}

float HoeffdingTreeClassifier::criterion_range() const {
    switch (criterion) {
        case Criterion::gini: return GiniMerit::range(n_classes);
        case Criterion::info_gain: return InfoGain::range(n_classes);
        case Criterion::hellinger: return HellingerDistance::range(n_classes);
        case Criterion::none: break;
    }
    throw std::runtime_error("Unknown split method: " + split_method);
}

// ---- learning -------------------------------------------------------------

void HoeffdingTreeClassifier::check_label(float label) const {
    // Labels become class indices by truncation toward zero.
    if (!(label > -1.0f && label < static_cast<float>(n_classes))) out_of_classes(label_text(label), n_classes);
}

void HoeffdingTreeClassifier::learn_prechecked(const input_data& record) {
    learn_stoppably(record.numeric.data(), record.categ.data(), static_cast<int32_t>(record.label));
}

void HoeffdingTreeClassifier::learn_one_with_label(std::span<const float> numeric, std::span<const int64_t> categ,
                                                   int32_t label) {
    check_fields(numeric.size(), categ.size());
    if (label < 0 || label >= n_classes) out_of_classes(std::to_string(label), n_classes);
    learn_stoppably(numeric.data(), categ.data(), label);
}

namespace {

// The model whose call may stop in the split check running now on this
// thread (null: none may); set while learn_stoppably holds the state aside.
thread_local const Model* stoppable_root = nullptr;

// A split check over fewer fields than this takes well under a second (one
// over 65,536 fields some 15 s): it runs to its end. A wider one sets the
// record's counts aside, may stop, and gives the interpreter lock away.
constexpr std::size_t kStoppableCheckFields = 4096;

// Runs the host's check every `every` calls of tick() while a check may stop.
class CheckStops {
public:
    explicit CheckStops(unsigned every) : every_(every) {}
    void tick() {
        if (stoppable_root != nullptr && ++count_ % every_ == 0) ko::interruption_point(stoppable_root);
    }

private:
    unsigned every_;
    unsigned count_ = 0;
};

}  // namespace

void HoeffdingTreeClassifier::learn_stoppably(const float* numeric, const int64_t* categ, int32_t label) {
    const auto* leaf = &reach(numeric, categ);
    // A leaf on the record's path (not a node whose child for a new value the
    // record creates) that the record brings to a split check.
    const bool checks = leaf->children.empty() &&
                        int64_t{leaf->samples_since_check} + 1 >= leaf->grace_period &&
                        !(leaf->all_same_label && (leaf->first_label == -1 || leaf->first_label == label));
    const std::size_t width = static_cast<std::size_t>(n_numeric) + categ_features.size();
    if (!checks || width < kStoppableCheckFields || stoppable_root != nullptr || !ko::interruptible(this))
        return learn_checked(numeric, categ, label);
    // What the record changes: the counts of every node on its path, and the
    // leaf's statistics.
    struct PathCounts {
        HoeffdingTreeClassifier* node;
        int32_t samples_seen;
        ClassCounts class_counts;
        int32_t first_label;
        bool all_same_label;
    };
    std::vector<PathCounts> path;
    HoeffdingTreeClassifier* node = this;
    for (;;) {
        path.push_back({node, node->samples_seen, node->class_counts, node->first_label, node->all_same_label});
        if (node == leaf) break;
        const Split& s = node->split;
        node = s.is_categorical
                   ? &node->children[static_cast<std::size_t>(node->categ_split_to_child.at(categ[s.feature]))]
                   : &node->children[numeric[s.feature] <= s.threshold ? 0 : 1];
    }
    auto categ_before = node->categ_stats;
    auto numeric_before = node->numeric_stats;
    const int32_t since_check = node->samples_since_check;
    stoppable_root = this;
    try {
        // A check this wide runs long: the process's other Python threads
        // run meanwhile (the model's gate keeps other calls of it out, and
        // the check touches no Python object).
        const ko::python::UnlockedWait unlocked;
        learn_checked(numeric, categ, label);
    } catch (const ko::interrupted&) {
        // The check stopped before any split: every node as it was.
        stoppable_root = nullptr;
        node->categ_stats = std::move(categ_before);
        node->numeric_stats = std::move(numeric_before);
        node->samples_since_check = since_check;
        for (PathCounts& p : path) {
            p.node->samples_seen = p.samples_seen;
            p.node->class_counts = std::move(p.class_counts);
            p.node->first_label = p.first_label;
            p.node->all_same_label = p.all_same_label;
        }
        throw;
    } catch (...) {
        stoppable_root = nullptr;
        throw;
    }
    stoppable_root = nullptr;
}

void HoeffdingTreeClassifier::count_on_path(int32_t label) {
    bump(samples_seen);
    if (first_label == -1)
        first_label = label;
    else if (label != first_label)
        all_same_label = false;
    class_counts.add(label);
}

void HoeffdingTreeClassifier::learn_at_leaf(const float* numeric, const int64_t* categ, int32_t label) {
    for (const int32_t c : categ_features) categ_stats[static_cast<std::size_t>(c)].count(categ[c], label);
    for (int32_t i = 0; i < n_numeric; ++i) {
        // A missing (NaN) value tells nothing about where to cut the field.
        if (std::isnan(numeric[i])) continue;
        numeric_stats[static_cast<std::size_t>(i)].count(numeric[i], label);
    }
    bump(samples_since_check);
    if (all_same_label || samples_since_check < grace_period) return;
    attempt_split();
    samples_since_check = 0;
}

namespace {

// The criteria as the split check calls them, on any form of parts table.
struct GiniKernel {
    static constexpr auto kBound = hoeffding_scan::Bound::gini;
    template <class Parts>
    static float merit(const Parts& parts, int32_t n) { return hoeffding_merit::gini(parts, n); }
};
struct InfoGainKernel {
    static constexpr auto kBound = hoeffding_scan::Bound::entropy;
    template <class Parts>
    static float merit(const Parts& parts, int32_t n) { return hoeffding_merit::info_gain(parts, n); }
};
struct HellingerKernel {
    static constexpr auto kBound = hoeffding_scan::Bound::corners;
    template <class Parts>
    static float merit(const Parts& parts, int32_t) { return hoeffding_merit::hellinger(parts); }
};

template <class Kernel, int Width>
Split field_split(const ValueTable<float>& table, int32_t feature, int32_t n_classes, int32_t n) {
    hoeffding_scan::FieldScan<Kernel, Width> scan;
    scan.prepare(table, n_classes, n);
    return scan.best(feature);
}

// Calls f(kernel, width) with the kernel of the criterion and the class count
// fixed at compile time where it is 2, the common case.
template <class F>
auto with_kernel(bool gini, bool info_gain, int32_t n_classes, F&& f) {
    const auto pick = [&](auto kernel) {
        if (n_classes == 2) return f(kernel, std::integral_constant<int, 2>{});
        return f(kernel, std::integral_constant<int, 0>{});
    };
    if (gini) return pick(GiniKernel{});
    if (info_gain) return pick(InfoGainKernel{});
    return pick(HellingerKernel{});
}

// ---- the split check (see decide) ----

constexpr std::size_t kExact = ~std::size_t{0};

// A candidate of the check: a field's best split once scored exactly, until
// then bounds on its merit and the scan that tightens them.
struct Candidate {
    Split split;
    float lower, upper;  // bounds on its merit (equal once exact)
    std::size_t scan;    // its scan while not scored exactly, else kExact
};

// The candidate of numeric field `feature` as its scan (number `at`) stands.
template <class Scan>
Candidate scanned(Scan& scan, int32_t feature, std::size_t at) {
    if (scan.exact()) {
        const Split s = scan.best(feature);
        return {s, s.merit, s.merit, kExact};
    }
    return {Split(false, feature, -1.0f, -kInf), scan.lower(), scan.upper(), at};
}

// Step one, bound every field: the candidates of the categorical fields of
// categ_features, scored exactly, then those of the numeric fields, each
// prepared in a scan of its own (a small field is scored at once). Fields
// with fewer than two values take no part.
template <class Kernel, class Scan>
void bound_fields(const HoeffdingTreeClassifier& node, std::vector<Candidate>& candidates, std::vector<Scan>& scans) {
    const int32_t n = node.samples_seen;
    candidates.clear();
    // Scans point into their own buffers: they must not move once prepared.
    if (scans.size() < static_cast<std::size_t>(node.n_numeric)) scans.resize(static_cast<std::size_t>(node.n_numeric));
    for (const int32_t c : node.categ_features) {
        const auto& table = node.categ_stats[static_cast<std::size_t>(c)];
        if (table.size() < 2) continue;
        const float m = Kernel::merit(hoeffding_merit::ValueParts<ValueTable<int64_t>>{table}, n);
        candidates.push_back({Split(true, c, -1.0f, m), m, m, kExact});
    }
    std::size_t used = 0;  // scans holding a field not yet scored exactly
    CheckStops stops(1024);
    for (int32_t i = 0; i < node.n_numeric; ++i) {
        stops.tick();
        const auto& table = node.numeric_stats[static_cast<std::size_t>(i)];
        if (!table.two_values()) continue;
        auto& scan = scans[used];
        scan.prepare(table, node.n_classes, n);
        candidates.push_back(scanned(scan, i, used));
        if (!scan.exact()) ++used;
    }
}

// Where the check stands after a pass over the candidates, not splitting
// included (its merit known, at nullptr).
struct Standing {
    Split best;             // the best candidate scored exactly (later ones win ties)
    float second;           // the best merit of the others scored exactly
    Candidate* top;         // the unscored candidate with the highest bound
    float fields_upper;     // the highest upper bound of the fields
    // The two highest upper bounds, the two highest lower bounds, which
    // candidate has the highest of each, and that one's upper bound.
    float upper1, upper2, lower1, lower2, upper_of_lower1;
    const Candidate* upper1_at;
    const Candidate* lower1_at;

    // One pass over the candidates (kept in locals: the pass runs once per
    // refinement, over every field).
    static Standing of(std::vector<Candidate>& candidates, const Split& null_split) {
        const float null_merit = null_split.merit;
        Split best = null_split;
        float second = -kInf;
        Candidate* top = nullptr;
        float upper1 = null_merit, upper2 = -kInf, lower1 = null_merit, lower2 = -kInf;
        float upper_of_lower1 = null_merit, fields_upper = -kInf;
        const Candidate* upper1_at = nullptr;
        const Candidate* lower1_at = nullptr;
        for (auto& c : candidates) {
            if (c.scan == kExact) {
                const Split& s = c.split;
                if (std::isnan(s.merit)) continue;  // takes no part
                if (s.merit >= best.merit) {
                    second = best.merit;
                    best = s;
                } else {
                    second = std::max(second, s.merit);
                }
            } else if (top == nullptr || c.upper > top->upper) {
                top = &c;
            }
            fields_upper = std::max(fields_upper, c.upper);
            if (c.upper > upper1) {
                upper2 = upper1;
                upper1 = c.upper;
                upper1_at = &c;
            } else {
                upper2 = std::max(upper2, c.upper);
            }
            if (c.lower > lower1) {
                lower2 = lower1;
                lower1 = c.lower;
                lower1_at = &c;
                upper_of_lower1 = c.upper;
            } else {
                lower2 = std::max(lower2, c.lower);
            }
        }
        return {best, second, top, fields_upper, upper1, upper2, lower1, lower2, upper_of_lower1, upper1_at, lower1_at};
    }

    // Whichever candidate j is best, the runner-up is at least the highest
    // lower bound of the others: best - runner-up is at most upper(j) - that.
    // Its largest value over j.
    float widest_gap() const {
        return std::max(gap(upper1_at != lower1_at ? upper1 : upper2, lower1), gap(upper_of_lower1, lower2));
    }

    // a - b where a bounds one merit from above and b another from below;
    // +inf when that says nothing (both infinite alike).
    static float gap(float a, float b) {
        const float g = a - b;
        return std::isnan(g) ? kInf : g;
    }
};

// Step two, score until decided: the unscored field of the highest bound is
// refined, one step at a time, until the bounds decide the check (see decide).
template <class Scan>
HoeffdingTreeClassifier::SplitDecision score_until_decided(std::vector<Candidate>& candidates,
                                                           std::vector<Scan>& scans, const Split& null_split,
                                                           float tau, float epsilon) {
    HoeffdingTreeClassifier::SplitDecision d;
    d.best = null_split;
    CheckStops stops(16);
    for (;;) {
        stops.tick();
        const Standing now = Standing::of(candidates, null_split);
        // Not splitting stays best when no field can reach its merit (it loses ties).
        if (now.fields_upper < null_split.merit) return d;
        if (!(tau > epsilon) && !(now.widest_gap() > epsilon)) return d;
        const Split& best = now.best;
        Candidate* const top = now.top;
        if (top == nullptr || top->upper < best.merit) {
            // No unscored field can reach the best: it is the best.
            d.best = best;
            if (best.feature == -1) return d;
            if (tau > epsilon) {
                d.splits = true;
                return d;
            }
            if (!(best.merit - now.second > epsilon)) return d;
            if (top == nullptr || best.merit - std::max(now.second, top->upper) > epsilon) {
                d.splits = true;
                return d;
            }
        }
        auto& scan = scans[top->scan];
        scan.refine();
        *top = scanned(scan, top->split.feature, top->scan);
    }
}

}  // namespace

void HoeffdingTreeClassifier::attempt_split() {
    const SplitDecision d = split_decision();
    if (!d.splits) return;
    if (d.best.is_categorical)
        split_categ(d.best);
    else
        split_numeric(d.best);
}

HoeffdingTreeClassifier::SplitDecision HoeffdingTreeClassifier::split_decision() const {
    if (criterion == Criterion::none) return {};
    const float range = criterion_range();
    // n is what this node learned since its creation: the class counts a
    // child inherits from its parent's split do not count, so each child
    // starts its bound afresh. With log2(classes) as its range, information
    // gain needs the most samples: over 7 classes a leaf passes the tie rule
    // (tau = 0.05, delta = 1e-5) only after about 18,000 samples of its own,
    // against about 1,700 for Gini.
    const float n = static_cast<float>(samples_seen);
    const float epsilon = std::sqrt(range * range * std::log(1.0f / delta) / (2.0f * n));
    return with_kernel(criterion == Criterion::gini, criterion == Criterion::info_gain, n_classes,
                       [&](auto kernel, auto width) {
                           return decide<decltype(kernel), decltype(width)::value>(epsilon);
                       });
}

// The check as defined: the candidate of not splitting (this node's own
// counts as the only part), then each categorical field of categ_features,
// then each numeric field, each scored by its best split; the best candidate
// (later ones win ties, NaN merits take no part) splits the leaf when it beats
// the runner-up by more than epsilon, or when tau > epsilon.
//
// Scoring a numeric field exactly costs a scan of its positions, so the
// check goes in two steps. bound_fields bounds each numeric field
// (threshold_scan.hpp): its merit lies between a score it reaches and an
// upper bound. score_until_decided then scores fields exactly, highest bound
// first, only until the bounds decide the check:
// - no split when the candidate of not splitting is above every bound, or
//   when (tau <= epsilon) the gap between the best and the runner-up cannot
//   exceed epsilon whichever candidate is best;
// - a split once no unscored field can reach the best score known (so it is
//   the best) and the runner-up, which lies between the best score known
//   below it and the highest bound left, is far enough below.
// Float subtraction is monotone in each operand, so these tests on bounds
// decide exactly as the scores themselves would.
template <class Kernel, int Width>
HoeffdingTreeClassifier::SplitDecision HoeffdingTreeClassifier::decide(float epsilon) const {
    const float null_merit = Kernel::merit(hoeffding_merit::OnePart<ClassCounts>{class_counts}, samples_seen);
    const Split null_split(true, -1, -1.0f, null_merit);
    // No merit is >= NaN, so nothing takes the place of a NaN; and no test passes a NaN epsilon.
    if (std::isnan(null_merit) || std::isnan(epsilon)) return {false, null_split};
    // Kept from one check to the next, so that a check allocates nothing once they are grown.
    thread_local std::vector<Candidate> candidates;
    thread_local std::vector<hoeffding_scan::FieldScan<Kernel, Width>> scans;
    bound_fields<Kernel>(*this, candidates, scans);
    return score_until_decided(candidates, scans, null_split, tau, epsilon);
}

Split HoeffdingTreeClassifier::get_optimal_numeric_split(int32_t feature) const {
    if (feature < 0 || feature >= n_numeric)
        throw std::invalid_argument("numeric field " + std::to_string(feature) + " is outside [0, " +
                                    std::to_string(n_numeric) + ")");
    if (criterion == Criterion::none) throw std::runtime_error("Unknown split method: " + split_method);
    const auto& table = numeric_stats[static_cast<std::size_t>(feature)];
    return with_kernel(criterion == Criterion::gini, criterion == Criterion::info_gain, n_classes,
                       [&](auto kernel, auto width) {
                           return field_split<decltype(kernel), decltype(width)::value>(table, feature, n_classes,
                                                                                       samples_seen);
                       });
}

// ---- growing ----------------------------------------------------------------

HoeffdingTreeClassifier HoeffdingTreeClassifier::make_child(std::vector<int32_t> features,
                                                            ClassCounts counts) const {
    HoeffdingTreeClassifier child = blank_child(std::move(features));
    child.n_classes = n_classes;
    child.split_method = split_method;
    child.class_counts = std::move(counts);
    child.criterion = criterion;
    child.majority_leaf = majority_leaf;
    return child;
}

ClassCounts HoeffdingTreeClassifier::value_counts(int64_t value) const {
    ClassCounts counts;
    for (const auto& e : categ_stats[static_cast<std::size_t>(split.feature)].find(value)) counts.set(e.label, e.count);
    return counts;
}

std::array<ClassCounts, 2> HoeffdingTreeClassifier::side_counts(const Split& s) const {
    // Each side's counts per label, summed in 64 bits.
    std::map<int32_t, int64_t> sums[2];
    for (const auto& e : numeric_stats[static_cast<std::size_t>(s.feature)].entries())
        sums[e.key <= s.threshold ? 0 : 1][e.label] += e.count;
    std::array<ClassCounts, 2> sides;
    for (int i = 0; i < 2; ++i)
        for (const auto& [label, sum] : sums[i])
            sides[static_cast<std::size_t>(i)].set(
                label, static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max())));
    return sides;
}

// ---- prediction -------------------------------------------------------------

namespace {

void majority_into(const ClassCounts& counts, int32_t n_classes, float* out) {
    // Labels without a count add 0 to the sum, which changes nothing.
    std::fill(out, out + n_classes, 0.0f);
    float sum = 0.0f;
    counts.each([&](int32_t label, int32_t count) {
        out[label] = static_cast<float>(count);
        sum += out[label];
    });
    if (sum != 0.0f) {
        for (int32_t c = 0; c < n_classes; ++c) out[c] /= sum;
    } else {
        std::fill(out, out + n_classes, static_cast<float>(1.0 / n_classes));
    }
}

}  // namespace

std::vector<float> majority_class_pred(const LabelCounts& counts, int32_t n_classes) {
    std::vector<float> p(static_cast<std::size_t>(n_classes), 0.0f);  // a negative count: std::length_error
    float sum = 0.0f;
    for (const auto& [label, count] : counts) {
        if (label < 0 || label >= n_classes) out_of_classes(std::to_string(label), n_classes);
        p[static_cast<std::size_t>(label)] += static_cast<float>(count);
        sum += static_cast<float>(count);
    }
    if (sum != 0.0f) {
        for (float& x : p) x /= sum;
    } else {
        std::fill(p.begin(), p.end(), static_cast<float>(1.0 / n_classes));
    }
    return p;
}

void HoeffdingTreeClassifier::predict_into(const float* numeric, const int64_t* categ, float* out) const {
    const HoeffdingTreeClassifier* node = &reach(numeric, categ);
    // A node with no child for the record's value predicts its own distribution.
    if (node->children.empty() && !node->majority_leaf) {
        ko::diag::line(ko::diag::Channel::out, "Unknown leaf prediction method: " + node->leaf_pred_method);
        throw std::runtime_error("Unknown leaf prediction method: " + node->leaf_pred_method);
    }
    majority_into(node->class_counts, n_classes, out);
}

std::vector<float> HoeffdingTreeClassifier::predict_one_proba(std::span<const float> numeric,
                                                              std::span<const int64_t> categ) const {
    check_fields(numeric.size(), categ.size());
    std::vector<float> p(static_cast<std::size_t>(n_classes));
    predict_into(numeric.data(), categ.data(), p.data());
    return p;
}

void HoeffdingTreeClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    // Computed aside first: a failed prediction leaves the message as it was.
    thread_local std::vector<float> p;
    p.resize(static_cast<std::size_t>(n_classes));
    predict_into(record.numeric.data(), record.categ.data(), p.data());
    result.set_score(n_classes > 1 ? p[1] : 0.0f);  // no class 1, no probability for it
    result.mutable_class_probabilities()->Assign(p.begin(), p.end());
    result.set_predicted_class(static_cast<int32_t>(std::max_element(p.begin(), p.end()) - p.begin()));
}

LabelCounts HoeffdingTreeClassifier::class_count_map() const {
    LabelCounts out;
    class_counts.each([&](int32_t label, int32_t count) { out.emplace(label, count); });
    return out;
}

// ---- persistence --------------------------------------------------------------

void HoeffdingTreeClassifier::persist_loaded() {
    try {
        check_classes(n_classes);
    } catch (const std::invalid_argument& e) {
        bad_state(e.what());
    }
    if (!bind_methods()) bad_state("unknown split method \"" + split_method + "\"");
    if (class_counts.label_bound() > n_classes) bad_state("class label out of range");
    for (const auto& t : categ_stats)
        if (t.label_bound() > n_classes) bad_state("class label out of range");
    for (const auto& t : numeric_stats)
        if (t.label_bound() > n_classes) bad_state("class label out of range");
    for (const auto& child : children)
        if (child.n_classes != n_classes) bad_state("a child's class count differs from its parent's");
    finish_loaded();
}

void HoeffdingTreeClassifier::deserialize_hooks() {
    // Loading has bound each node's criterion already (it refuses unknown
    // names); binding again keeps a tree filled by other means usable.
    ko::persist::for_each_node(*this, [](HoeffdingTreeClassifier& node) { node.bind_methods(); });
}
