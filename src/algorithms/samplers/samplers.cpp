/*
 * Wraps a child model and decides, for each labelled record, how many times the child learns it,
 * steering the classes it sees towards the desired shares. Predictions go straight to the child. A
 * learn step works out the new count, the number of passes and its other new state in locals, then
 * calls pass(), whose `keep` callback stores them. The learn steps index the counts by class
 * without a range check, so check_record_shape must have accepted the record before. Loaded state
 * is checked by persist_loaded.
 */
#include "algorithms/samplers/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "algorithms/composites/member_walk.hpp"
#include "common/random.hpp"

namespace {

[[noreturn]] void bad_state(const std::string& what) {
    throw std::runtime_error("invalid sampler state: " + what);
}

bool usable_share(float share) { return std::isfinite(share) && share >= 0.0f; }

}  // namespace

// The seed is widened with its sign, so -1 seeds the engine with 2^64 - 1. The checks leave one
// finite share per class, none negative and at least one above 0.
ClassificationSampler::ClassificationSampler(Model* child_, int32_t n_classes_, const std::vector<float>& desired,
                                             int32_t seed_)
    : child(child_), n_classes(n_classes_), desired_dist(desired), seed(seed_),
      engine(static_cast<std::uint64_t>(static_cast<int64_t>(seed_))) {
    if (!child) throw std::invalid_argument("a sampler needs a child model");
    if (n_classes < 1)
        throw std::invalid_argument("RandomSampler n_classes must be at least 1, got " + std::to_string(n_classes));
    if (desired_dist.size() != static_cast<std::size_t>(n_classes))
        throw std::invalid_argument("sampler desired_dist needs one entry per class (" + std::to_string(n_classes) +
                                    "), got " + std::to_string(desired_dist.size()));
    for (const float share : desired_dist)
        if (!usable_share(share))
            throw std::invalid_argument("sampler desired_dist entries must be finite and not negative");
    if (std::none_of(desired_dist.begin(), desired_dist.end(), [](float share) { return share > 0.0f; }))
        throw std::invalid_argument("RandomSampler desired_dist needs a share above 0 for at least one class, got " +
                                    std::to_string(n_classes) + " zeros");
    class_counts.assign(static_cast<std::size_t>(n_classes), 0.0f);
}

// Estimates the child's learns per record, for work_per_call. The under-sampler learns a record at
// most once. For the over-sampler this is the upper end, approached when nearly all records fall
// in the class with the smallest positive share: shares 0.5, 0.25 and 0.25 give 1 / 0.25 = 4. For
// the rate sampler the class frequencies cancel out, which leaves the rate times the sum of the
// shares.
double ClassificationSampler::expected_learns(const std::string& method, const std::vector<float>& desired,
                                              float sampling_rate) {
    if (method == "under") return 1.0;
    double sum = 0.0;
    double smallest = 0.0;
    for (const float share : desired) {
        if (!(std::isfinite(share) && share > 0.0f)) continue;
        sum += share;
        if (smallest == 0.0 || share < smallest) smallest = share;
    }
    const double learns = method == "over" ? (smallest > 0.0 ? sum / smallest : 1.0) : sampling_rate * sum;
    return std::isfinite(learns) ? learns : 1.0;
}

void ClassificationSampler::require_child() const {
    if (!child) throw std::runtime_error("sampler has no child model");
}

void ClassificationSampler::check_label(float label) const {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. With 3
    // classes, -0.5 and 2.9 pass while -1 and 3 do not.
    if (!(label > -1.0f && label < static_cast<float>(n_classes))) {
        std::ostringstream text;
        text << label;
        throw std::invalid_argument("label " + text.str() + " is not a class of 0.." + std::to_string(n_classes - 1));
    }
}

void ClassificationSampler::check_record_shape(const record_shape& shape, bool learning) const {
    require_child();
    if (learning) check_label(shape.label);
    child->check_record_shape(shape, learning);
}

dimensions ClassificationSampler::get_dimensions() const { return child ? child->get_dimensions() : dims; }

void ClassificationSampler::predict_prechecked(const input_data& record, output::Output& result) {
    require_child();
    child->predict_prechecked(record, result);
}

double ClassificationSampler::work_per_call() const {
    return Model::work_per_call() + (child ? learns_per_record() * child->work_per_call() : 0.0);
}

template <class Keep>
void ClassificationSampler::pass(const input_data& record, long long times, Keep keep) {
    // A dropped record still counts: its state is stored at once, without the child.
    if (times <= 0) {
        keep();
        return;
    }
    const auto calls = static_cast<double>(times);
    ko::MemberWalk walk(calls, calls * child->work_per_call());
    // Only the first learn carries `keep`. A stop in a later repeat therefore leaves the record
    // counted, with fewer repeats learned than were drawn.
    walk.learn(*child, record, keep);
    for (long long i = 1; i < times; ++i) walk.learn(*child, record);
}

long long ClassificationSampler::poisson(Engine& drawn, double m) {
    // A mean that is NaN, infinite or not above 0 gives 0 without moving the engine. The
    // distribution is made anew for each draw, so the engine is the only state carried between
    // draws.
    if (!std::isfinite(m) || !(m > 0.0)) return 0;
    std::poisson_distribution<long long> draw(std::min(m, kMaxMean));
    return draw(drawn);
}

// Picks the class with the largest desired share per record seen, the one most short of its
// target; a tie goes to the lower index. `counted` is the class of the current record, whose count
// is not stored yet, hence the 1 added. Shares 0.5 and 0.5 with counts 3 and 1, counting class 1,
// compare 0.17 with 0.25 and give class 1.
int32_t ClassificationSampler::choose_pivot(int32_t counted) const {
    int32_t best = -1;
    float best_ratio = -1.0f;
    for (int32_t i = 0; i < n_classes; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const float seen = i == counted ? class_counts[k] + 1.0f : class_counts[k];
        if (std::fabs(seen) < 1e-16f) continue;
        const float ratio = desired_dist[k] / seen;
        if (ratio > best_ratio) {
            best = i;
            best_ratio = ratio;
        }
    }
    return best;
}

// The reverse ratio: picks the class seen most often for its share. The numbers above compare 3 /
// 0.5 = 6 with 2 / 0.5 = 4 and give class 0. Classes with share 0 are skipped, so the result is -1
// when no others have been seen.
int32_t ClassificationSampler::choose_over_pivot(int32_t counted) const {
    int32_t best = -1;
    float best_ratio = -1.0f;
    for (int32_t i = 0; i < n_classes; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const float seen = i == counted ? class_counts[k] + 1.0f : class_counts[k];
        if (std::fabs(seen) < 1e-16f || !(desired_dist[k] > 0.0f)) continue;
        const float ratio = seen / desired_dist[k];
        if (ratio > best_ratio) {
            best = i;
            best_ratio = ratio;
        }
    }
    return best;
}

void ClassificationSampler::check_loaded() const {
    if (!child) bad_state("no child model");
    if (n_classes < 0) bad_state("negative n_classes");
    const auto n = static_cast<std::size_t>(n_classes);
    // The learn steps index both vectors by the same class, so both need n_classes entries.
    if (desired_dist.size() != n || class_counts.size() != n)
        bad_state("desired_dist and class_counts need " + std::to_string(n) + " entries each");
    for (const float share : desired_dist)
        if (!usable_share(share)) bad_state("a desired share that is negative or not finite");
    for (const float seen : class_counts)
        if (!usable_share(seen)) bad_state("a class count that is negative or not finite");
}

// ---- samplers steered by a pivot class --------------------------------------------------------

template <class Self>
int32_t PivotSampler<Self>::moved_pivot(int32_t c) const {
    // Records of the pivot class leave the pivot in place without a scan; the next record of
    // another class chooses it again.
    if (c == pivot) return pivot;
    const int32_t next = static_cast<const Self*>(this)->next_pivot(c);
    return next < 0 ? c : next;  // only when no class seen can be one
}

template <class Self>
void PivotSampler<Self>::persist_loaded() const {
    this->check_loaded();
    // A pivot of -1 is accepted: it equals no class, so the next record chooses one.
    if (pivot < -1 || pivot >= this->n_classes) bad_state("pivot outside the classes");
}

// The member bodies above are defined in this source file, so both instantiations are made here
// for other files to link against.
template class PivotSampler<RandomUnderSampler>;
template class PivotSampler<RandomOverSampler>;

// ---- under-sampler -------------------------------------------------------------------------

// The record's count, the pivot it moves and the draw are worked out first;
// they are kept once the child has learned the record, or at once when the
// record is dropped.
void RandomUnderSampler::learn_prechecked(const input_data& record) {
    require_child();
    const int32_t c = class_of(record.label);
    const auto k = static_cast<std::size_t>(c);
    const float seen = class_counts[k] + 1.0f;
    const int32_t p = moved_pivot(c);
    long long times = 1;
    if (c != pivot) {
        const auto q = static_cast<std::size_t>(p);
        // The new pivot may be this record's own class, whose stored count is still one short.
        const float seen_p = q == k ? seen : class_counts[q];
        // The chance of keeping the record is its class's share per count over the pivot's. With
        // equal shares, 10 seen of this class and 2 of the pivot's, it is 0.5 / (10 * 0.25) = 0.2.
        const float r = desired_dist[k] / (seen * (desired_dist[q] / seen_p));
        const double u = static_cast<double>(ko::c_rand()) / 2147483648.0;
        times = u < r ? 1 : 0;
    }
    pass(record, times, [&] {
        class_counts[k] = seen;
        pivot = p;
    });
}

double RandomUnderSampler::learns_per_record() const { return expected_learns("under", desired_dist, 0.0f); }

// ---- over-sampler --------------------------------------------------------------------------

// The record's count, the pivot it moves and the draw are worked out first;
// they are kept once the child has learned the record the first of the drawn
// number of times (or at once when that is 0), Ctrl-C ending the repeats
// between two.
void RandomOverSampler::learn_prechecked(const input_data& record) {
    require_child();
    const int32_t c = class_of(record.label);
    const auto k = static_cast<std::size_t>(c);
    const float seen = class_counts[k] + 1.0f;
    const int32_t p = moved_pivot(c);
    // The draw moves a copy, so a stop before `keep` runs leaves the engine where it was.
    Engine drawn = engine;
    long long times = 1;
    // A record that made its own class the pivot passes once, as the pivot's do.
    if (c != pivot && p != c) {
        const auto q = static_cast<std::size_t>(p);
        // The mean number of repeats brings this class level with the pivot. With equal shares, 10
        // seen of the pivot and 2 of this class, it is 20 * 0.5 / 2 = 5. The pivot is another
        // class here, so its stored count is current.
        const float m = (class_counts[q] / desired_dist[q]) * desired_dist[k] / seen;
        times = poisson(drawn, static_cast<double>(m));
    }
    pass(record, times, [&] {
        class_counts[k] = seen;
        pivot = p;
        engine = drawn;
    });
}

double RandomOverSampler::learns_per_record() const { return expected_learns("over", desired_dist, 0.0f); }

// ---- rate sampler --------------------------------------------------------------------------

RandomSampler::RandomSampler(Model* child_, int32_t n_classes_, const std::vector<float>& desired, int32_t seed_,
                             float rate)
    : Persisted(child_, n_classes_, desired, seed_), sampling_rate(rate) {
    if (!(std::isfinite(sampling_rate) && sampling_rate > 0.0f)) {
        std::ostringstream text;
        text << sampling_rate;
        throw std::invalid_argument("RandomSampler sampling_rate must be a finite number above 0, got " + text.str());
    }
}

void RandomSampler::learn_prechecked(const input_data& record) {
    require_child();
    // The counts and the draw first, kept as the over-sampler keeps them.
    const int32_t c = class_of(record.label);
    const auto k = static_cast<std::size_t>(c);
    const float seen = class_counts[k] + 1.0f;
    // Holds at the int32 maximum, since one more would overflow a signed integer.
    const int32_t samples = n_samples < std::numeric_limits<int32_t>::max() ? n_samples + 1 : n_samples;
    // Share wanted over share seen, times the rate: rate 0.5, share 0.4 and the second record of a
    // class among 10 give 0.2 / 0.2 = 1.
    const float m = (sampling_rate * desired_dist[k]) / (seen / static_cast<float>(samples));
    Engine drawn = engine;
    const long long times = poisson(drawn, static_cast<double>(m));
    pass(record, times, [&] {
        class_counts[k] = seen;
        n_samples = samples;
        engine = drawn;
    });
}

double RandomSampler::learns_per_record() const { return expected_learns("", desired_dist, sampling_rate); }

void RandomSampler::persist_loaded() const {
    check_loaded();
    // The learn step divides by n_samples + 1, which must be at least 1.
    if (n_samples < 0) bad_state("negative n_samples");
    if (!usable_share(sampling_rate)) bad_state("a sampling rate that is negative or not finite");
}
