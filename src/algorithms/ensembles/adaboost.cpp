/*
 * Trains and queries two boosting ensembles, one that copies a single base model and one that
 * takes a list of ready models. Learning passes a record through the members in order with a
 * running weight, lambda: each member learns it a Poisson-drawn number of times and then predicts
 * it, and the outcome changes both its own weight sums and the lambda the next member receives.
 * Voting turns the same sums into one log-odds weight per member. The sums share the members'
 * indices, so code that replaces a member must reset its sums too.
 */
#include "algorithms/ensembles/adaboost.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "algorithms/composites/member_walk.hpp"

using namespace ko::ensembles;

namespace {

// One boosting pass over the members; true when a detector reported a drift
// with a rising error. Member i's weight sums and detector change right after
// its prediction returns: a stop leaves the sums of the members before it as
// after the pass, its own and those after it as before, and a stop between
// its repeats leaves it as after the learns that finished.
bool boost(const input_data& record, Members& models, double work, std::vector<float>& wrong_weight,
           std::vector<float>& correct_weight, Engine& engine, Detectors* detectors) {
    // A label without a class (NaN, infinite or outside int32) leaves truth empty, and the record
    // then counts as missed by each member.
    const std::optional<int32_t> truth = label_class(record.label);
    bool change = false;
    float lambda = 1.0f;
    ko::MemberWalk walk(kBoostingCallsPerMember * static_cast<double>(models.size()), work);
    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& member = *models[i];
        // The cap limits the repeats alone; the sums below take the uncapped lambda. A draw of 0
        // skips the learning, but the member still predicts and is scored.
        const int k = poisson(engine, std::min(static_cast<double>(lambda), kMaxBoostingMean));
        for (int n = 0; n < k; ++n) walk.learn(member, record);
        output::Output out;
        walk.predict_classes(member, record, out, [&] {
            const int32_t predicted = out.predicted_class();
            if (truth && *truth == predicted) {
                // The sum grows before it divides, so a positive lambda keeps the divisor above 0
                // even for a member without history. With sums of 3 right and 1 wrong and lambda
                // 1, a hit makes the right sum 4 and lambda 1 * 5 / 8 = 0.625, so later members
                // see an easier record.
                correct_weight[i] += lambda;
                lambda = lambda * (wrong_weight[i] + correct_weight[i]) / (2.0f * correct_weight[i]);
            } else {
                // The mirror case raises lambda when misses are the smaller share: from 3 right
                // and 1 wrong with lambda 1, a miss makes the wrong sum 2 and lambda 1 * 5 / 4 =
                // 1.25.
                wrong_weight[i] += lambda;
                lambda = lambda * (correct_weight[i] + wrong_weight[i]) / (2.0f * wrong_weight[i]);
            }
            if (detectors != nullptr) {
                BaseDrift& detector = *(*detectors)[i];
                // The estimation is read before the update, so that a drift towards fewer errors
                // can be told from one towards more; only the latter asks for a renewal.
                const float old = detector.estimation();
                detector.update(static_cast<float>(predicted) == record.label ? 0.0f : 1.0f);
                if (detector.drift_detected() && detector.estimation() > old) change = true;
            }
        });
    }
    return change;
}

std::vector<float> weighted_vote(const input_data& record, const Members& models, double work,
                                 const std::vector<float>& wrong_weight, const std::vector<float>& correct_weight,
                                 int32_t n_classes) {
    // A negative class count would wrap to a huge size in the cast, so it is clamped to 0 and
    // gives an empty vote.
    std::vector<float> v(static_cast<std::size_t>(std::max(n_classes, 0)), 0.0f);
    ko::MemberWalk walk(static_cast<double>(models.size()), work, ko::MemberWalk::Looks::long_walk_only);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const float weight = boosting_weight(wrong_weight[i], correct_weight[i]);
        output::Output out;
        walk.predict_classes(*models[i], record, out);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] += weight * probability_or_zero(out, static_cast<int>(j));
    }
    // Dividing by the sum makes the votes add up to 1. When each member's weight is 0, or a value
    // overflowed or is NaN, there is no usable scale and the result is all zeros.
    float s = 0.0f;
    for (float x : v) s += x;
    if (s != 0.0f && std::isfinite(s))
        for (float& x : v) x /= s;
    else
        std::fill(v.begin(), v.end(), 0.0f);
    return v;
}

// The number of weight sums per kind, or one no member list can have when the
// two lists differ in length.
std::size_t weight_sums(const std::vector<float>& wrong_weight, const std::vector<float>& correct_weight) {
    return wrong_weight.size() == correct_weight.size() ? wrong_weight.size() : static_cast<std::size_t>(-1);
}

// No sum negative or NaN.
bool usable_sums(const std::vector<float>& wrong_weight, const std::vector<float>& correct_weight) {
    // The comparisons are negated because NaN fails every >= test and would slip through a plain
    // "< 0".
    for (std::size_t i = 0; i < wrong_weight.size() && i < correct_weight.size(); ++i)
        if (!(wrong_weight[i] >= 0.0f) || !(correct_weight[i] >= 0.0f)) return false;
    return true;
}

}  // namespace

namespace ko::ensembles {

// Log-odds of a member being right, ln((1 - eps) / eps), with eps its share of wrong weight. Sums
// of 1 wrong and 3 right give eps 0.25 and ln 3, about 1.1; an even split gives 0. Past an even
// split the weight is 1, as it is for a vanishing eps, such as 0 wrong and 5 right.
float boosting_weight(float wrong, float correct) {
    const float num = static_cast<float>(static_cast<double>(wrong) + 1e-16);
    const float sum = wrong + correct;
    // The small terms keep a member without history from dividing 0 by 0: both sums at 0 give eps
    // 1, hence weight 1 through the next test.
    const float eps = static_cast<float>(static_cast<double>(num) / (static_cast<double>(sum) + 1e-16));
    if (std::fabs(static_cast<double>(eps)) < 1e-16 || eps > 0.5f) return 1.0f;
    const float r = (1.0f - eps) / eps;
    if (std::fabs(static_cast<double>(r)) < 1e-16) return 0.0f;
    return std::log(r);
}

}  // namespace ko::ensembles

// ---- AdaBoostClassifier ---------------------------------------------------------------

AdaBoostClassifier::AdaBoostClassifier(int32_t n_models_, std::unique_ptr<Model> base, int32_t n_classes_,
                                       int32_t seed_)
    : Persisted("AdaBoostClassifier", n_models_, base ? std::unique_ptr<Model>(base->clone()) : nullptr, n_classes_,
                seed_, nullptr) {
    // Entry i of both sums belongs to member i, so their length is n_models, the same count that
    // fill_members works to.
    wrong_weight.assign(static_cast<std::size_t>(n_models), 0.0f);
    correct_weight.assign(static_cast<std::size_t>(n_models), 0.0f);
    fill_members();
}

// The member a drift renews is renewed once every member has had its turn.
void AdaBoostClassifier::learn_prechecked(const input_data& record) {
    if (models.empty()) return;
    if (!boost(record, models, members_work(kBoostingCallsPerMember), wrong_weight, correct_weight, engine,
               &drift_detectors))
        return;
    // The renewed member starts without a record of its own; keeping the old sums would weigh the
    // newcomer by its predecessor's hits and misses. Zero sums give it weight 1 in the vote.
    const std::size_t j = renew_most_alarmed();
    correct_weight[j] = 0.0f;
    wrong_weight[j] = 0.0f;
}

std::vector<float> AdaBoostClassifier::predict_one_proba(const input_data& record) const {
    return weighted_vote(record, models, members_work(1.0), wrong_weight, correct_weight, n_classes);
}

void AdaBoostClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_vote(predict_one_proba(record), result);
}

double AdaBoostClassifier::calls_per_member() const { return kBoostingCallsPerMember; }

void AdaBoostClassifier::persist_loaded() const {
    // Lists of different lengths become a count that the check below cannot match, which matters
    // because usable_sums compares just up to the shorter one.
    const std::size_t sums = weight_sums(wrong_weight, correct_weight);
    check_loaded_counts(&sums);
    if (!usable_sums(wrong_weight, correct_weight)) bad_state("a negative or NaN weight sum");
    check_loaded_members();
}

// ---- HeteroAdaBoostClassifier -------------------------------------------------------

HeteroAdaBoostClassifier::HeteroAdaBoostClassifier(std::vector<std::unique_ptr<Model>> children, int32_t n_classes_,
                                                   int32_t seed_)
    : Persisted("HeteroAdaBoostClassifier", std::move(children), n_classes_, seed_) {
    // The number of children passed in fixes the length of the sums, one pair per child, all
    // starting at 0.
    wrong_weight.assign(models.size(), 0.0f);
    correct_weight.assign(models.size(), 0.0f);
}

void HeteroAdaBoostClassifier::learn_prechecked(const input_data& record) {
    // Without detectors the pass returns false whatever happens, so its result is dropped and no
    // member is renewed here.
    boost(record, models, members_work(kBoostingCallsPerMember), wrong_weight, correct_weight, engine, nullptr);
}

std::vector<float> HeteroAdaBoostClassifier::predict_one_proba(const input_data& record) const {
    return weighted_vote(record, models, members_work(1.0), wrong_weight, correct_weight, n_classes);
}

void HeteroAdaBoostClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_vote(predict_one_proba(record), result);
}

double HeteroAdaBoostClassifier::calls_per_member() const { return kBoostingCallsPerMember; }

void HeteroAdaBoostClassifier::persist_loaded() const {
    const std::size_t sums = weight_sums(wrong_weight, correct_weight);
    check_loaded_counts(&sums);
    if (!usable_sums(wrong_weight, correct_weight)) bad_state("a negative or NaN weight sum");
    check_loaded_members();
}
