/*
 * Shared helpers for the ensembles: random draws, label and setting checks, writing a vote to an
 * output, and the upkeep of members that are each watched by a drift detector. Models and
 * detectors are parallel lists, where detector i watches model i, and the helpers that fill or
 * renew them change both together. A renewal picks the detector with the highest estimation and
 * puts fresh clones of the base model and base detector in that slot.
 */
#include "algorithms/ensembles/ensemble_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/drift/adwin.hpp"

namespace ko::ensembles {

Engine seeded_engine(int32_t seed) {
    // The engine's own seeding reduces modulo 2^31 - 1 and turns 0 into 1.
    return Engine(static_cast<Engine::result_type>(static_cast<int64_t>(seed)));
}

// A mean of 0 or below, NaN or infinity gives 0 without advancing the engine, since the standard
// distribution needs a positive mean. The distribution is new for each draw, so the engine is the
// only state carried between calls.
int poisson(Engine& engine, double mean) {
    if (!std::isfinite(mean) || !(mean > 0.0)) return 0;
    std::poisson_distribution<int> draw(std::min(mean, kMaxPoissonMean));
    return draw(engine);
}

std::optional<int32_t> label_class(float label) {
    if (!std::isfinite(label)) return std::nullopt;
    // Truncation goes towards zero: 2.9 gives class 2 and -0.5 gives class 0. The range test is
    // done in double because float cannot hold 2147483647 exactly; it would round to 2147483648
    // and let a label through whose cast overflows.
    const double t = std::trunc(static_cast<double>(label));
    if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        t > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int32_t>(t);
}

void require_class_label(float label, const char* who) {
    if (!label_class(label))
        throw std::invalid_argument(std::string(who) + ": the label must be a finite number within the int32 range, got " +
                                    std::to_string(label));
}

void require_member_count(int32_t n_models, const char* who) {
    if (n_models < 1 || n_models > kMaxMembers)
        throw std::invalid_argument(std::string(who) + " n_models must be in [1, " + std::to_string(kMaxMembers) +
                                    "], got " + std::to_string(n_models));
}

void require_class_count(int32_t n_classes, const char* who) {
    if (n_classes < 1 || n_classes > kMaxClasses)
        throw std::invalid_argument(std::string(who) + " n_classes must be in [1, " + std::to_string(kMaxClasses) +
                                    "], got " + std::to_string(n_classes));
}

// Ties keep the lowest index, and a number replaces a NaN held as best: {NaN, 0.2, 0.2} gives 1.
// Empty, single-value and all-NaN lists give 0.
int32_t first_max(const std::vector<float>& values) {
    if (values.size() < 2) return 0;
    std::size_t best = 0;
    for (std::size_t j = 1; j < values.size(); ++j)
        if (values[j] > values[best] || (std::isnan(values[best]) && !std::isnan(values[j]))) best = j;
    return static_cast<int32_t>(best);
}

void write_probabilities(const std::vector<float>& p, output::Output& out) {
    // Clearing first lets a reused output be written again without keeping the old probabilities
    // in front of the new ones.
    out.clear_class_probabilities();
    out.mutable_class_probabilities()->Reserve(static_cast<int>(p.size()));
    for (float v : p) out.add_class_probabilities(v);
    out.set_predicted_class(first_max(p));
}

void write_vote(const std::vector<float>& p, output::Output& out) {
    write_probabilities(p, out);
    // The score is the probability of class 1, or 0 when the vote has fewer than two classes.
    out.set_score(p.size() > 1 ? p[1] : 0.0f);
}

bool neighbours_agree(const Members& members) {
    // Missing members are ruled out first because the loop below dereferences both sides of each
    // pair. Comparing neighbours takes n - 1 comparisons; an empty list or a single member agrees.
    for (const auto& m : members)
        if (!m) return false;
    for (std::size_t i = 0; i + 1 < members.size(); ++i)
        if (!members[i]->get_dimensions().matches(members[i + 1]->get_dimensions())) return false;
    return true;
}

void require_neighbours_agree(const Members& members) {
    // neighbours_agree also returns false for a missing member, so this loop runs first to report
    // that case with its own message.
    for (const auto& m : members)
        if (!m) throw std::invalid_argument("an ensemble member is missing");
    if (!neighbours_agree(members)) throw std::invalid_argument("All models must have the same input dimensions.");
}

std::unique_ptr<BaseDrift> default_detector() { return std::make_unique<ADWIN>(0.002f, 32, 5, 5, 10); }

// The strict comparison keeps the first of equal estimations: {0.1, 0.3, 0.3} gives 1. An empty
// list gives 0, which is then not a valid index.
std::size_t most_alarmed(const Detectors& detectors) {
    std::size_t best = 0;
    float best_estimation = detectors.empty() ? 0.0f : detectors[0]->estimation();
    for (std::size_t i = 1; i < detectors.size(); ++i) {
        const float e = detectors[i]->estimation();
        if (e > best_estimation) {
            best = i;
            best_estimation = e;
        }
    }
    return best;
}

// ---- ensembles that renew their members -----------------------------------------

void fill_watched(Members& models, Detectors& detectors, Model& base, const BaseDrift& drift, int32_t n) {
    // clone() hands over a raw pointer. With the room reserved, emplace_back has no reallocation
    // that could throw before the list owns the clone.
    models.reserve(models.size() + static_cast<std::size_t>(n));
    detectors.reserve(detectors.size() + static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        models.emplace_back(base.clone());
        detectors.emplace_back(drift.clone());
    }
}

std::size_t renew_most_alarmed(Members& models, Detectors& detectors, Model& base, const BaseDrift& drift) {
    // Needs at least one member. The slot is chosen before anything is reset, and the detector is
    // replaced along with the model so that the old model's errors do not count against the new
    // one.
    const std::size_t j = most_alarmed(detectors);
    models[j].reset(base.clone());
    detectors[j].reset(drift.clone());
    return j;
}

void check_watched_loaded(const Members& models, const Detectors& detectors, const Model* base,
                          const BaseDrift* drift, const char* who) {
    const std::string prefix = std::string("invalid ") + who + " state: ";
    // Equal lengths are settled first, since the loop below indexes both lists by the models'
    // count.
    if (detectors.size() != models.size())
        throw std::runtime_error(prefix + "detector count differs from n_models");
    if (!base || !drift) throw std::runtime_error(prefix + "no base model or no base detector");
    for (std::size_t i = 0; i < models.size(); ++i)
        if (!models[i] || !detectors[i]) throw std::runtime_error(prefix + "a missing member or detector");
}

dimensions front_dimensions(const Members& models, const dimensions& fallback) {
    // The first member speaks for the whole ensemble; the fallback serves an empty list or a
    // missing first member.
    return models.empty() || !models.front() ? fallback : models.front()->get_dimensions();
}

}  // namespace ko::ensembles
