/*
 * Trains and queries two bagging ensembles, one of copies of a base model and one of given
 * children. For each record a member gets a repeat count from the bagging method, learns the
 * record that many times, and the ensemble votes with the plain mean of the members' class
 * probabilities. The copying ensemble also lets each member predict after learning, feeds the
 * error to that member's drift detector, and renews one member when an error rate rose. The
 * expected calls per member, derived from the same method names, size the walk that makes those
 * calls, so a change to how counts are drawn must be matched there.
 */
#include "algorithms/ensembles/lbc.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "algorithms/composites/member_walk.hpp"
#include "common/random.hpp"

using namespace ko::ensembles;

namespace {

// The exact, case-sensitive names that draw_count and the expected call counts branch on; a name
// added here needs a branch in each of them.
constexpr const char* kMethods[] = {"bag", "me", "wt", "half", "subag"};

// Refuses a method not among the five, and "bag" with a Poisson mean that is
// not a positive finite number, or one above kMaxBagWeight.
void require_bagging(const std::string& method, float w, const char* who) {
    if (!known_bagging_method(method))
        throw std::invalid_argument(std::string(who) + " bagging_method must be one of \"bag\", \"me\", \"wt\", "
                                    "\"half\", \"subag\", got \"" + method + "\"");
    // The other methods do not read w, so any value of it is accepted for them.
    if (method != "bag") return;
    if (!(std::isfinite(w) && w > 0.0f))
        throw std::invalid_argument(std::string(who) + ": bagging method \"bag\" needs w > 0, got " +
                                    std::to_string(w));
    if (w > kMaxBagWeight)
        throw std::invalid_argument(std::string(who) + ": bagging method \"bag\" needs w of at most " +
                                    std::to_string(static_cast<int>(kMaxBagWeight)) + ", got " + std::to_string(w));
}

// "me": 1 when a member's prediction `out` misclassifies the record.
int misclassified(const output::Output& out, const input_data& record) {
    // A label that maps to no class counts as a miss, so the member learns such a record once.
    const std::optional<int32_t> truth = label_class(record.label);
    return (!truth || *truth != out.predicted_class()) ? 1 : 0;
}

// Asks the member itself for the prediction, outside any walk. Learning with "me" takes its counts
// from counts_before_learning instead.
int misclassified(Model& member, const input_data& record) {
    output::Output out;
    member.predict_classes(record, out);
    return misclassified(out, record);
}

// How often a member learns the record. "bag" draws Poisson(w); "me" gives 1 for a miss and 0 for
// a hit; "wt" gives at least 1 and 2 on average; "half" gives 0 or 1; "subag" gives 1 when
// Poisson(1) is above 0, a chance of 1 - 1/e or about 0.63. An unknown name gives 0, so nothing is
// learned.
int draw_count(const std::string& method, float w, Model& member, const input_data& record, Engine& engine) {
    if (method == "bag") return poisson(engine, static_cast<double>(w));
    if (method == "me") return misclassified(member, record);
    if (method == "wt") return poisson(engine, 1.0) + 1;
    // This draw comes from ko::c_rand and leaves the ensemble's engine where it was.
    if (method == "half") return ko::c_rand() % 2;
    if (method == "subag") return poisson(engine, 1.0) > 0 ? 1 : 0;
    return 0;
}

std::vector<float> mean_vote(const input_data& record, const Members& models, double work,
                             int32_t n_classes) {
    std::vector<float> v(static_cast<std::size_t>(std::max(n_classes, 0)), 0.0f);
    // Without members the vote stays all zeros; going on would divide 0 by 0 below.
    if (models.empty()) return v;
    ko::MemberWalk walk(static_cast<double>(models.size()), work, ko::MemberWalk::Looks::long_walk_only);
    for (const auto& m : models) {
        output::Output out;
        walk.predict_classes(*m, record, out);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] += probability_or_zero(out, static_cast<int>(j));
    }
    // The divisor is the full member count, so a member that contributes 0 for a class pulls that
    // class's mean down. Probabilities 0.9 and 0.5 from two members give 0.7.
    const float n = static_cast<float>(models.size());
    for (float& x : v) x /= n;
    return v;
}

// The first step of a learn_one, which changes nothing: with "me", every
// member's count (each member's prediction, made before any member learns),
// so that the members' waits all come before the ensemble changes; empty for
// the other methods, which draw as they go.
std::vector<int> counts_before_learning(ko::MemberWalk& walk, const std::string& method, const Members& models,
                                        const input_data& record) {
    std::vector<int> counts;
    // An empty list tells the caller to draw member by member. With "me" and at least one member
    // the list has one count per member, so the two cases cannot be confused.
    if (method != "me") return counts;
    counts.reserve(models.size());
    for (const auto& m : models) {
        output::Output out;
        walk.predict_classes(*m, record, out);
        counts.push_back(misclassified(out, record));
    }
    return counts;
}

// One learn's walk over the members: each expected to make the calls of
// bagging_calls_per_member.
ko::MemberWalk learning_walk(const ResamplingEnsemble& ensemble, const std::string& method, float w) {
    // The walk is told the calls of all members together: "bag" with w = 6 expects 7 calls per
    // member, so 10 members make 70.
    const double calls = bagging_calls_per_member(method, w);
    return {calls * static_cast<double>(ensemble.models.size()), ensemble.members_work(calls)};
}

// A loaded "bag" needs a Poisson mean above 0.
bool usable_weight(const std::string& method, float w) { return method != "bag" || (std::isfinite(w) && w > 0.0f); }

}  // namespace

namespace ko::ensembles {

bool known_bagging_method(const std::string& method) {
    return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// Learns plus predictions expected per record. "bag" learns w times on average and predicts once,
// so w = 6 gives 7; "wt" averages 2 learns and one prediction. "me" is counted at its most, two
// predictions and one learn, and "half" and "subag" likewise at one of each. An unknown name or an
// unusable w counts as a single prediction.
double bagging_calls_per_member(const std::string& method, float w) {
    if (method == "bag") return std::isfinite(w) && w > 0.0f && w <= kMaxBagWeight ? 1.0 + w : 1.0;
    if (method == "wt" || method == "me") return 3.0;
    if (method == "half" || method == "subag") return 2.0;
    return 1.0;
}

// Takes the one prediction off the calls: "bag" with w = 6 gives 6, "wt" gives 2, "half" and
// "subag" give 1.
double bagging_learns_per_member(const std::string& method, float w) {
    // "me" predicts twice and learns a missed record once.
    return method == "me" ? 1.0 : bagging_calls_per_member(method, w) - 1.0;
}

}  // namespace ko::ensembles

// ---- LeveragingBaggingClassifier ------------------------------------------------------

LeveragingBaggingClassifier::LeveragingBaggingClassifier(int32_t n_models_, std::unique_ptr<Model> base,
                                                         int32_t n_classes_, float w_, std::string method,
                                                         int32_t seed_, std::unique_ptr<BaseDrift> drift)
    : Persisted("LeveragingBaggingClassifier", n_models_, std::move(base), n_classes_, seed_, std::move(drift)),
      w(w_),
      bagging_method(std::move(method)) {
    // The settings are checked before fill_members, so a bad method or w is refused before that
    // step. The check reads the member bagging_method because the parameter has been moved from.
    require_bagging(bagging_method, w, "LeveragingBaggingClassifier");
    fill_members();
}

// An index past the last member throws std::out_of_range through at(). For the methods that use
// the engine, a call advances it, so calling this between learns changes later draws.
int LeveragingBaggingClassifier::bagging_fct(const input_data& record, std::size_t i) {
    return draw_count(bagging_method, w, *models.at(i), record, engine);
}

void LeveragingBaggingClassifier::learn_prechecked(const input_data& record) {
    if (models.empty()) return;
    // Member i's detector changes right after its prediction returns; the
    // member a drift renews is renewed once every member has had its turn,
    // after the walk.
    bool change = false;
    {
        ko::MemberWalk walk = learning_walk(*this, bagging_method, w);
        // This must come before the loop: with "me", the members are judged on what they knew
        // before any of them saw this record.
        const std::vector<int> counts = counts_before_learning(walk, bagging_method, models, record);
        for (std::size_t i = 0; i < models.size(); ++i) {
            Model& member = *models[i];
            // Except with "me", the count is drawn just before the member's turn, in member order,
            // which makes a run repeatable for those methods that draw from the seeded engine.
            const int k = counts.empty() ? bagging_fct(record, i) : counts[i];
            for (int n = 0; n < k; ++n) walk.learn(member, record);
            output::Output out;
            // The prediction follows the learning, so the detector judges the member as it now
            // stands. It runs for a count of 0 as well, which gives each detector one observation
            // per record.
            walk.predict_classes(member, record, out, [&] {
                BaseDrift& detector = *drift_detectors[i];
                // Kept from before the update to tell a rising error from a falling one; a drift
                // towards fewer errors does not ask for a renewal.
                const float old = detector.estimation();
                detector.update(record.label != static_cast<float>(out.predicted_class()) ? 1.0f : 0.0f);
                if (detector.drift_detected() && detector.estimation() > old) change = true;
            });
        }
    }
    // At most one member is renewed per record, however many detectors fired. It is the one with
    // the highest estimation, which need not be the one that reported the drift.
    if (change) renew_most_alarmed();
}

std::vector<float> LeveragingBaggingClassifier::predict_one_proba(const input_data& record) const {
    // Voting calls each member once, hence the work for 1.0 calls, whatever the bagging method.
    return mean_vote(record, models, members_work(1.0), n_classes);
}

void LeveragingBaggingClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_vote(predict_one_proba(record), result);
}

double LeveragingBaggingClassifier::calls_per_member() const { return bagging_calls_per_member(bagging_method, w); }

void LeveragingBaggingClassifier::persist_loaded() const {
    check_loaded_counts();
    // A loaded w is tested for "bag" alone, the one method whose draws depend on it.
    if (!usable_weight(bagging_method, w)) bad_state("\"bag\" with w not above 0");
    check_loaded_members();
}

// ---- HeteroLeveragingBaggingClassifier -------------------------------------------------

HeteroLeveragingBaggingClassifier::HeteroLeveragingBaggingClassifier(std::vector<std::unique_ptr<Model>> children,
                                                                     int32_t n_classes_, float w_, std::string method,
                                                                     int32_t seed_)
    : Persisted("HeteroLeveragingBaggingClassifier", std::move(children), n_classes_, seed_),
      w(w_),
      bagging_method(std::move(method)) {
    // The children are already in place at this point, so the bagging settings are all that is
    // left to check.
    require_bagging(bagging_method, w, "HeteroLeveragingBaggingClassifier");
}

int HeteroLeveragingBaggingClassifier::bagging_fct(const input_data& record, std::size_t i) {
    return draw_count(bagging_method, w, *models.at(i), record, engine);
}

void HeteroLeveragingBaggingClassifier::learn_prechecked(const input_data& record) {
    // There are no detectors here: the members only learn, with no prediction afterwards, and no
    // member is replaced. An ensemble without members passes through with both loops empty.
    ko::MemberWalk walk = learning_walk(*this, bagging_method, w);
    const std::vector<int> counts = counts_before_learning(walk, bagging_method, models, record);
    for (std::size_t i = 0; i < models.size(); ++i) {
        // With "me" the counts were fixed before the first learn, so a member's learning cannot
        // change the count of a later one.
        const int k = counts.empty() ? bagging_fct(record, i) : counts[i];
        for (int n = 0; n < k; ++n) walk.learn(*models[i], record);
    }
}

std::vector<float> HeteroLeveragingBaggingClassifier::predict_one_proba(const input_data& record) const {
    return mean_vote(record, models, members_work(1.0), n_classes);
}

void HeteroLeveragingBaggingClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_vote(predict_one_proba(record), result);
}

double HeteroLeveragingBaggingClassifier::calls_per_member() const {
    return bagging_calls_per_member(bagging_method, w);
}

void HeteroLeveragingBaggingClassifier::persist_loaded() const {
    // The same order as in the copying ensemble: the counts, then the weight, then the members
    // themselves.
    check_loaded_counts();
    if (!usable_weight(bagging_method, w)) bad_state("\"bag\" with w not above 0");
    check_loaded_members();
}
