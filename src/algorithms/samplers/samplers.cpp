#include "algorithms/samplers/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "common/interrupt.hpp"
#include "common/random.hpp"
#include "common/work_per_record.hpp"
#include "python_host/unlocked_wait.hpp"

namespace {

[[noreturn]] void bad_state(const std::string& what) {
    throw std::runtime_error("invalid sampler state: " + what);
}

bool usable_share(float share) { return std::isfinite(share) && share >= 0.0f; }

}  // namespace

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

int32_t ClassificationSampler::count(float label) {
    const auto c = static_cast<int32_t>(label);
    class_counts[static_cast<std::size_t>(c)] += 1.0f;
    return c;
}

void ClassificationSampler::repeat(const input_data& record, long long times) {
    // A long run gives the interpreter lock away, so that the process's other
    // Python threads run meanwhile (the model's gate keeps other calls of
    // this model out); a Python member below takes it back for its call.
    std::optional<ko::python::UnlockedWait> unlocked;
    long long every = 1;  // repeats between two looks for Ctrl-C
    if (times > 0) {
        const double work = child->work_per_call();
        if (ko::long_step(static_cast<double>(times), work)) {
            unlocked.emplace();
            every = ko::calls_per_look(true, work);
        }
    }
    for (long long i = 0; i < times; ++i) {
        child->learn_prechecked(record);
        if ((i + 1) % every == 0) ko::interruption_point();
    }
}

long long ClassificationSampler::poisson(double m) {
    if (!std::isfinite(m) || !(m > 0.0)) return 0;
    std::poisson_distribution<long long> draw(std::min(m, kMaxMean));
    return draw(engine);
}

int32_t ClassificationSampler::choose_pivot() const {
    int32_t best = -1;
    float best_ratio = -1.0f;
    for (int32_t i = 0; i < n_classes; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (std::fabs(class_counts[k]) < 1e-16f) continue;
        const float ratio = desired_dist[k] / class_counts[k];
        if (ratio > best_ratio) {
            best = i;
            best_ratio = ratio;
        }
    }
    return best;
}

int32_t ClassificationSampler::choose_over_pivot() const {
    int32_t best = -1;
    float best_ratio = -1.0f;
    for (int32_t i = 0; i < n_classes; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (std::fabs(class_counts[k]) < 1e-16f || !(desired_dist[k] > 0.0f)) continue;
        const float ratio = class_counts[k] / desired_dist[k];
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
    if (desired_dist.size() != n || class_counts.size() != n)
        bad_state("desired_dist and class_counts need " + std::to_string(n) + " entries each");
    for (const float share : desired_dist)
        if (!usable_share(share)) bad_state("a desired share that is negative or not finite");
    for (const float seen : class_counts)
        if (!usable_share(seen)) bad_state("a class count that is negative or not finite");
}

// ---- samplers steered by a pivot class --------------------------------------------------------

template <class Self>
std::optional<int32_t> PivotSampler<Self>::pass_at_pivot(const input_data& record) {
    this->require_child();
    const int32_t c = this->count(record.label);
    if (c == pivot) {
        this->child->learn_prechecked(record);
        return std::nullopt;
    }
    pivot = static_cast<Self*>(this)->next_pivot();
    if (pivot < 0) pivot = c;  // only when no class seen can be one
    return c;
}

template <class Self>
void PivotSampler<Self>::persist_loaded() const {
    this->check_loaded();
    if (pivot < -1 || pivot >= this->n_classes) bad_state("pivot outside the classes");
}

template class PivotSampler<RandomUnderSampler>;
template class PivotSampler<RandomOverSampler>;

// ---- under-sampler -------------------------------------------------------------------------

// The counts and the pivot take the record first, then the child learns it
// (or not): a stopped child's learn leaves the sampler as after the count.
void RandomUnderSampler::learn_prechecked(const input_data& record) {
    const std::optional<int32_t> c = pass_at_pivot(record);
    if (!c) return;
    const auto k = static_cast<std::size_t>(*c);
    const auto p = static_cast<std::size_t>(pivot);
    const float r = desired_dist[k] / (class_counts[k] * (desired_dist[p] / class_counts[p]));
    const double u = static_cast<double>(ko::c_rand()) / 2147483648.0;
    if (u < r) child->learn_prechecked(record);
}

// ---- over-sampler --------------------------------------------------------------------------

// The counts, the pivot and the draw take the record first, then the child
// learns it the drawn number of times, Ctrl-C ending the repeats between two.
void RandomOverSampler::learn_prechecked(const input_data& record) {
    const std::optional<int32_t> c = pass_at_pivot(record);
    if (!c) return;
    // A record that made its own class the pivot passes once, as the pivot's do.
    if (*c == pivot) {
        child->learn_prechecked(record);
        return;
    }
    const auto k = static_cast<std::size_t>(*c);
    const auto p = static_cast<std::size_t>(pivot);
    const float m = (class_counts[p] / desired_dist[p]) * desired_dist[k] / class_counts[k];
    repeat(record, poisson(static_cast<double>(m)));
}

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
    // The counts and the draw first, then the repeats, as the over-sampler.
    const int32_t c = count(record.label);
    if (n_samples < std::numeric_limits<int32_t>::max()) ++n_samples;
    const auto k = static_cast<std::size_t>(c);
    const float m = (sampling_rate * desired_dist[k]) / (class_counts[k] / static_cast<float>(n_samples));
    repeat(record, poisson(static_cast<double>(m)));
}

void RandomSampler::persist_loaded() const {
    check_loaded();
    if (n_samples < 0) bad_state("negative n_samples");
    if (!usable_share(sampling_rate)) bad_state("a sampling rate that is negative or not finite");
}
