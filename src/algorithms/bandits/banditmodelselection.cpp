/*
 * Lets a bandit pick which of several models answers predictions. Learning a record collects a
 * prediction from each child, updates that child's metric, passes the metric's value to the bandit
 * as the reward of the arm with the same index, trains the children and finally stores the
 * bandit's choice in best_model. Predictions and class answers read that stored index and do not
 * move it. Models, metrics and arms are matched by position, so the three must keep equal counts
 * and order. The free functions in ko::bandits hold the steps that the contextual selection uses
 * too.
 */
#include "algorithms/bandits/banditmodelselection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "algorithms/composites/member_walk.hpp"
#include "common/metrics/windowed_error.hpp"

namespace ko::bandits {

// Compares neighbours only and relies on matches carrying over from one pair to the next. Writing
// the bound as i + 1 < size() keeps an empty list from wrapping around below zero.
void require_same_dimensions(const std::vector<dimensions>& dims) {
    for (std::size_t i = 0; i + 1 < dims.size(); ++i)
        if (!dims[i + 1].matches(dims[i])) throw std::invalid_argument("All models must have the same input dimensions.");
}

float reward_of(const ko::algo::metrics::Metric& metric, float value) {
    if (dynamic_cast<const ko::algo::metrics::WindowedError*>(&metric) != nullptr) {
        // A larger error must not count as a larger reward.
        constexpr float largest = std::numeric_limits<float>::max();
        // NaN is tested first because std::clamp would hand it back unchanged. An error of 0.25
        // becomes -0.25, while NaN and infinity both become the lowest finite float, which
        // ContextualBandit::update still accepts as a reward.
        return std::isnan(value) ? -largest : -std::clamp(value, 0.0f, largest);
    }
    return std::isnan(value) ? 0.0f : value;
}

// Takes ownership of raw pointers in two passes: a failed check throws before any pointer has been
// stored, so the caller still owns them all and must release its own handles only after success.
void adopt_children(Children& models, Scores& metrics, const std::vector<Model*>& children,
                    const std::vector<ko::algo::metrics::Metric*>& scores, bool has_chooser, int64_t chooser_arms,
                    const char* who, const char* chooser_name) {
    const std::string name(who);
    if (children.empty()) throw std::invalid_argument(name + " needs at least one model");
    if (!has_chooser) throw std::invalid_argument(name + " needs " + chooser_name);
    if (scores.size() < children.size()) throw std::invalid_argument(name + " needs one metric per model");
    if (chooser_arms != static_cast<int64_t>(children.size()))
        throw std::invalid_argument(name + " needs a bandit with one arm per model");
    std::vector<dimensions> dims_of;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i] == nullptr || scores[i] == nullptr)
            throw std::invalid_argument(name + " got a missing model or metric");
        dims_of.push_back(children[i]->get_dimensions());
    }
    require_same_dimensions(dims_of);
    for (std::size_t i = 0; i < children.size(); ++i) {
        models.emplace_back(children[i]);
        metrics.emplace_back(scores[i]);
    }
}

namespace {
// Compares the pointed-to objects, not the addresses. Two empty slots count as equal, an empty one
// against a filled one does not.
template <class Owners>
bool same_each(const Owners& a, const Owners& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
            if (a[i] || b[i]) return false;
        } else if (!(*a[i] == *b[i])) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool same_children(const Children& a_models, const Scores& a_metrics, const Children& b_models,
                   const Scores& b_metrics) {
    return same_each(a_models, b_models) && same_each(a_metrics, b_metrics);
}

// Each failed check throws, so later ones can rely on those before. Code that runs after loading
// may then dereference any model or metric without testing it.
void check_loaded_children(const Children& models, const Scores& metrics, const std::string& prefix) {
    const auto bad = [&](const char* what) { throw std::runtime_error(prefix + what); };
    if (models.empty()) bad("no models");
    for (const auto& m : models)
        if (!m) bad("a missing model");
    if (metrics.size() != models.size()) bad("one metric per model is needed");
    for (const auto& m : metrics)
        if (!m) bad("a missing metric");
}

// Each child is visited twice per learned record, once to predict and once to learn: 3 models with
// a work of 10 give 6 steps and 20 units.
ko::MemberWalk learning_walk(const Children& models, double work) {
    return {2.0 * static_cast<double>(models.size()), 2.0 * work};
}

// Slot i of the result belongs to child i. The walk comes in by reference because the caller goes
// on with the same one for the learning half.
std::vector<output::Output> predict_each(ko::MemberWalk& walk, Children& models, const input_data& record) {
    std::vector<output::Output> outputs(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) walk.predict_classes(*models[i], record, outputs[i]);
    return outputs;
}

void predict_one_child(Model& child, const input_data& record, output::Output& result) {
    ko::MemberWalk walk(1.0, child.work_per_call(), ko::MemberWalk::Looks::long_walk_only);
    walk.predict(child, record, result);
}

// The constructors refuse children whose dimensions differ, so the first can speak for the rest.
// Without a first child the default dimensions are returned.
dimensions first_child_dimensions(const Children& models) {
    return models.empty() || !models[0] ? dimensions{} : models[0]->get_dimensions();
}

// A single child without classes, or an empty slot, settles the result as kNoClasses. Otherwise
// the first positive count is kept: kAnyClasses, 3, kAnyClasses gives 3, and kAnyClasses remains
// when no child names a count.
int32_t shared_class_count(const Children& models) {
    int32_t shared = models.empty() ? ko::kNoClasses : ko::kAnyClasses;
    for (const auto& model : models) {
        const int32_t count = model ? model->class_count() : ko::kNoClasses;
        if (count == ko::kNoClasses) return ko::kNoClasses;
        if (count > 0 && shared == ko::kAnyClasses) shared = count;
    }
    return shared;
}

// An index outside the models leaves the answer untouched. This also covers a negative best_model,
// which turns into a huge std::size_t when cast.
void child_class_answer(const Children& models, std::size_t index, output::Output& answer) {
    if (index < models.size() && models[index]) models[index]->class_answer(answer);
}

}  // namespace ko::bandits

namespace {

[[noreturn]] void bad_state(const std::string& what) {
    throw std::runtime_error("bandit model selection: " + what);
}

}  // namespace

// The 0 passed for a null chooser is never compared with the number of children, because
// adopt_children refuses a missing chooser first. The bandit is taken over last, once those checks
// have passed.
BanditModelSelection::BanditModelSelection(std::vector<Model*> children, Bandit* chooser,
                                           std::vector<ko::algo::metrics::Metric*> scores) {
    ko::bandits::adopt_children(models, metrics, children, scores, chooser != nullptr,
                                chooser ? chooser->n_arms : 0, "BanditModelSelection", "a bandit");
    bandit.reset(chooser);
}

BanditModelSelection::~BanditModelSelection() {
    metrics.clear();
    bandit.reset();
    models.clear();
}

// The new arm, model and metric all land at the same last index, which keeps the pairing by
// position. The remembered work has to be dropped, or the next walk would be sized without the new
// child.
void BanditModelSelection::add_model(Model* model, ko::algo::metrics::Metric* metric) {
    if (bandit) bandit->add_arm();
    models.emplace_back(model);
    metrics.emplace_back(metric);
    children_work_.forget();
}

// A record must suit every child, since all of them predict and learn it. The first child to
// object throws, before any metric, bandit or model has changed.
void BanditModelSelection::check_record_shape(const record_shape& shape, bool learning) const {
    if (models.empty()) throw std::runtime_error("bandit model selection without models");
    for (const auto& m : models) m->check_record_shape(shape, learning);
}

void BanditModelSelection::learn_prechecked(const input_data& record) {
    // Each child is scored on the record before any child learns it, and
    // nothing changes until every child has answered.
    // Then the rewards of all (own state only, nothing that stops), then the
    // children learn one after another, Ctrl-C ending the walk between two:
    // the rewards agree with the predictions every child made, and the
    // choice of the best child comes once all have learned.
    ko::MemberWalk walk = ko::bandits::learning_walk(models, children_work_.of(models));
    const std::vector<output::Output> outputs = ko::bandits::predict_each(walk, models, record);
    for (std::size_t i = 0; i < models.size(); ++i) {
        metrics[i]->update(record.label, outputs[i]);
        // The reward is the metric's value after this record was added, not a score of this record
        // alone.
        const float r = ko::bandits::reward_of(*metrics[i], metrics[i]->get());
        bandit->update(static_cast<int32_t>(i), r);
    }
    for (auto& m : models) walk.learn(*m, record);
    const int32_t best = bandit->chooseBest();
    // The test comes before the assignment, so a bad index leaves the previous best_model in
    // place. With 3 models only 0, 1 and 2 pass.
    if (best < 0 || static_cast<std::size_t>(best) >= models.size())
        throw std::out_of_range("the bandit chose a model that does not exist");
    best_model = best;
}

void BanditModelSelection::predict_prechecked(const input_data& record, output::Output& result) {
    ko::bandits::predict_one_child(*models.at(static_cast<std::size_t>(best_model)), record, result);
}

double BanditModelSelection::work_per_call() const {
    return Model::work_per_call() + 2.0 * children_work_.of(models);
}

dimensions BanditModelSelection::get_dimensions() const { return ko::bandits::first_child_dimensions(models); }

int32_t BanditModelSelection::class_count() const { return ko::bandits::shared_class_count(models); }

void BanditModelSelection::class_answer(output::Output& answer) const {
    ko::bandits::child_class_answer(models, static_cast<std::size_t>(best_model), answer);
}

// The children are checked before the bandit so that its arm count is compared with a complete
// list. best_model is a stored index, so it needs its own range check before predictions use it.
void BanditModelSelection::persist_loaded() const {
    ko::bandits::check_loaded_children(models, metrics, "bandit model selection: ");
    if (!bandit) bad_state("no bandit");
    if (bandit->n_arms != static_cast<int64_t>(models.size())) bad_state("the bandit needs one arm per model");
    if (best_model < 0 || static_cast<std::size_t>(best_model) >= models.size())
        bad_state("the best model is not one of the models");
}
