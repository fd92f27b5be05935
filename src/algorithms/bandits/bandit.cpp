/*
 * Implements multi-armed bandits that share a base of per-arm values and counts. chooseAction
 * picks an arm with some exploration, chooseBest picks by the stored estimates alone, and update
 * feeds the reward of a played arm back into them. The policies differ in how they explore: random
 * arms at a shrinking rate, a confidence bonus, or normal samples around each mean. Estimates are
 * stored as floats, with double companions in PreciseValues that reduce rounding in the running
 * updates.
 */
#include "algorithms/bandits/bandit.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/random.hpp"

// The registry of bandit classes is the catalogue's (src/catalogue).

namespace {

// A count that stays at the largest int32 instead of overflowing (a loaded
// count may be anything).
int32_t incremented(int32_t c) { return c == std::numeric_limits<int32_t>::max() ? c : c + 1; }

std::vector<float> zeros(int32_t n) {
    // Checked before the cast, which would turn a negative number into a huge size.
    if (n < 0) throw std::length_error("a bandit needs a non-negative number of arms");
    return std::vector<float>(static_cast<std::size_t>(n), 0.0f);
}

}  // namespace

Bandit::Bandit(int32_t n) : n_arms(n), values(zeros(n)), counts(static_cast<std::size_t>(n), 0) {}

// All per-arm lists must grow together; a class with further lists extends this method.
void Bandit::add_arm() {
    ++n_arms;
    values.push_back(0.0f);
    counts.push_back(0);
}

// Copies by writing the bandit out and reading it back. serialize is not const, hence the cast.
std::unique_ptr<Bandit> Bandit::clone() const {
    return deserialize(const_cast<Bandit*>(this)->serialize());
}

// Drops the double companions, so that values are read from the stored floats alone from here on.
void Bandit::serialize_hooks() { precise_values = {}; }
void Bandit::deserialize_hooks() {}

std::unique_ptr<Bandit> Bandit::deserialize(const std::string& buffer) { return ko::persist::load<Bandit>(buffer); }

void Bandit::check_loaded_sizes() const {
    if (n_arms < 0) throw std::runtime_error("a bandit with a negative number of arms");
    const auto n = static_cast<std::size_t>(n_arms);
    if (values.size() != n || counts.size() != n)
        throw std::runtime_error("a bandit's per-arm lists must hold one entry per arm");
}

// Both lists are tested besides n_arms, so that indexing them stays in range even if their lengths
// disagree with it.
void Bandit::require_arm(int32_t arm) const {
    if (arm < 0 || arm >= n_arms || static_cast<std::size_t>(arm) >= values.size() ||
        static_cast<std::size_t>(arm) >= counts.size())
        throw std::out_of_range("arm " + std::to_string(arm) + " of a bandit with " + std::to_string(n_arms) +
                                " arms");
}

// Ties go to the lowest index: {1, 3, 3} gives 1. An empty list gives 0, and a NaN after the first
// place is never chosen.
int32_t first_argmax(const std::vector<float>& v) {
    int32_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[static_cast<std::size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

// ---- values in double precision ------------------------------------------------------------

namespace ko::bandits {

// The double is used only while it still rounds to the stored float. If the float has been changed
// by other means, the float wins and the stale double is ignored. An index past the stored list
// throws.
double PreciseValues::get(const std::vector<float>& stored, std::size_t i) const {
    const float kept = stored.at(i);
    return i < exact_.size() && static_cast<float>(exact_[i]) == kept ? exact_[i] : kept;
}

void PreciseValues::set(std::vector<float>& stored, std::size_t i, double value) {
    // One entry changes: a bandit of many arms updates each arm once per
    // record, so the others are not copied again. Entries of arms added since
    // start as their stored floats; one that no longer rounds to its stored
    // float is not used (get).
    if (i >= stored.size()) throw std::out_of_range("no bandit arm " + std::to_string(i));
    for (std::size_t j = exact_.size(); j < stored.size(); ++j) exact_.push_back(stored[j]);
    exact_[i] = value;
    stored[i] = static_cast<float>(value);
}

int32_t PreciseValues::first_argmax(const std::vector<float>& stored) const {
    int32_t best = 0;
    for (std::size_t i = 1; i < stored.size(); ++i)
        if (get(stored, i) > get(stored, static_cast<std::size_t>(best))) best = static_cast<int32_t>(i);
    return best;
}

}  // namespace ko::bandits

// ---- EpsGreedy ------------------------------------------------------------------------------

EpsGreedy::EpsGreedy(float e, int32_t n) : Persisted(n), eps(e) {}

int32_t EpsGreedy::chooseAction() {
    // u lies between 0 and 1, so an eps of 0.1 explores in about one call of ten. The second
    // random number is drawn only when exploring.
    const auto u = static_cast<float>(static_cast<double>(ko::c_rand()) / 2147483647.0);
    // Explores also when eps is NaN.
    if (!(u > eps)) {
        const int r = ko::c_rand();
        return n_arms > 0 ? r % n_arms : 0;
    }
    return precise_values.first_argmax(values);
}

int32_t EpsGreedy::chooseBest() { return precise_values.first_argmax(values); }

void EpsGreedy::update(int32_t arm, float reward) {
    require_arm(arm);
    const auto a = static_cast<std::size_t>(arm);
    const int32_t c = counts[a];
    const double mean = precise_values.get(values, a);
    // Running mean: 3 pulls with mean 2 and a reward of 6 give (3 * 2 + 6) / 4 = 3.
    precise_values.set(values, a, (static_cast<double>(c) * mean + reward) / (static_cast<double>(c) + 1.0));
    counts[a] = incremented(c);
    // The rate shrinks with the pulls of this arm: its first pull divides eps by 1.01, its
    // hundredth by 2.
    eps = static_cast<float>(static_cast<double>(eps) / ((static_cast<double>(c) + 1.0) / 100.0 + 1.0));
}

// ---- UCB ------------------------------------------------------------------------------------

UCB::UCB(int32_t n) : Persisted(n) {}

// Scores each arm by its mean reward plus a bonus that shrinks the more it is pulled. Arms without
// pulls score infinity and so are tried first.
int32_t UCB::chooseAction() {
    if (n_arms <= 0 || values.empty()) return 0;
    constexpr float inf = std::numeric_limits<float>::infinity();
    const double log_total = std::log(static_cast<double>(total_count) + 1.0);
    int32_t best = 0;
    float best_index = 0.0f;
    for (std::size_t i = 0; i < values.size() && i < counts.size(); ++i) {
        float index = inf;
        const bool unseen = counts[i] <= 0;
        if (!unseen) {
            const double c = static_cast<double>(counts[i]);
            // The stored value is a sum of rewards, so it is divided by the count here. A sum of 6
            // over 4 pulls, with 10 pulls in total, gives 1.5 + sqrt(1.5 * 2.398 / 4), about 2.45.
            index = static_cast<float>(precise_values.get(values, i) / c + std::sqrt(1.5 * log_total / c));
        }
        // Of several unseen arms the last wins; otherwise the first of equal maxima.
        if (i == 0 || index > best_index || (unseen && best_index == inf)) {
            best = static_cast<int32_t>(i);
            best_index = index;
        }
    }
    return best;
}

int32_t UCB::chooseBest() { return precise_values.first_argmax(values); }

void UCB::update(int32_t arm, float reward) {
    require_arm(arm);
    const auto a = static_cast<std::size_t>(arm);
    // Adds to the sum of rewards; the division into a mean happens in chooseAction.
    precise_values.set(values, a, precise_values.get(values, a) + reward);
    counts[a] = incremented(counts[a]);
    total_count = incremented(total_count);
}

// ---- GaussianTS -----------------------------------------------------------------------------

GaussianTS::GaussianTS(int32_t n)
    : Persisted(n), means(static_cast<std::size_t>(n), 0.0f), m2(static_cast<std::size_t>(n), 1.0f) {}

// Draws one normal sample per arm around its mean and plays the arm with the largest.
int32_t GaussianTS::chooseAction() {
    if (n_arms <= 0 || means.empty()) return 0;
    ko::bandits::NormalDraws draws;
    std::vector<float> samples(means.size());
    for (std::size_t i = 0; i < means.size(); ++i) {
        const float z = draws.next();
        const double m2_i = precise_m2.get(m2, i);
        // A negative or NaN m2 gives a spread of 0, so the arm's sample is its mean instead of
        // NaN.
        const double spread = m2_i > 0.0 ? std::sqrt(m2_i) : 0.0;
        samples[i] = static_cast<float>(precise_means.get(means, i) + spread * z);
    }
    return first_argmax(samples);
}

int32_t GaussianTS::chooseBest() { return precise_means.first_argmax(means); }

void GaussianTS::update(int32_t arm, float reward) {
    require_arm(arm);
    const auto a = static_cast<std::size_t>(arm);
    // Raised first, because the new mean is divided by a count that includes this reward.
    counts[a] = incremented(counts[a]);
    const double c = counts[a];
    const double mean = precise_means.get(means, a);
    const double d = reward - mean;
    const double new_mean = mean + d / c;
    precise_means.set(means, a, new_mean);
    // Welford's step multiplies the distances to the new and to the old mean. With mean 2, a
    // reward of 6 and a new count of 4, the mean becomes 3 and m2 grows by 3 * 4 = 12.
    precise_m2.set(m2, a, precise_m2.get(m2, a) + (reward - new_mean) * d);
}

void GaussianTS::serialize_hooks() {
    Bandit::serialize_hooks();
    precise_means = {};
    precise_m2 = {};
}

void GaussianTS::add_arm() {
    Bandit::add_arm();
    means.push_back(0.0f);
    // Starts at 1, as in the constructor, so that an arm not yet played still gets varied samples.
    m2.push_back(1.0f);
}

void GaussianTS::persist_loaded() const {
    // Runs first: it rejects a negative n_arms before the cast below.
    check_loaded_sizes();
    const auto n = static_cast<std::size_t>(n_arms);
    if (means.size() != n || m2.size() != n)
        throw std::runtime_error("a Gaussian bandit's means and spreads must hold one entry per arm");
}

// ---- normal draws ---------------------------------------------------------------------------

namespace ko::bandits {

// Multiplicative congruential generator modulo 2^31 - 1. A state of 0 would stay 0 for good, so it
// must start at a non-multiple of the modulus. The largest states round up to 1.0 as floats, hence
// the cap just below 1.
float NormalDraws::uniform() {
    state_ = (state_ * 16807u) % 2147483647u;
    const float u = static_cast<float>(state_ - 1) * 0x1p-31f;
    return u < 1.0f ? u : std::nextafter(1.0f, 0.0f);
}

// Marsaglia's polar method: draws points in the square from -1 to 1 until one falls inside the
// unit circle, then scales its y. For y = 0.5 and s = 0.5 the result is about 0.83. The origin is
// rejected because log(s) / s has no finite value there. The second normal value that x could give
// is not used.
float NormalDraws::next() {
    float x = 0.0f, y = 0.0f, s = 0.0f;
    do {
        x = 2.0f * uniform() - 1.0f;
        y = 2.0f * uniform() - 1.0f;
        s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    return y * std::sqrt(-2.0f * std::log(s) / s);
}

}  // namespace ko::bandits
