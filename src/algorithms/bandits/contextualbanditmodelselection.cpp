/*
 * Picks a model separately for each record by scoring one context per model with a contextual
 * bandit. A context holds the record's numeric and categorical values followed by a block that
 * marks the model. Learning gathers all the children's predictions, turns their metrics into
 * rewards for the bandit under those contexts, and then trains the children. Prediction rebuilds
 * the contexts, asks the bandit for the best arm and remembers in answered which child replied, so
 * that class_answer can turn to the same one. Unlike in BanditModelSelection, the choice is thus
 * made when predicting, not stored after learning.
 */
#include "algorithms/bandits/contextualbanditmodelselection.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/composites/member_walk.hpp"

// Only the arm count is matched here. Whether the bandit's feature count fits the records is
// tested in check_record_shape, where the record's layout is known.
ContextualBanditModelSelection::ContextualBanditModelSelection(std::vector<Model*> children,
                                                               ContextualBandit* chooser,
                                                               std::vector<ko::algo::metrics::Metric*> scores) {
    ko::bandits::adopt_children(models, metrics, children, scores, chooser != nullptr,
                                chooser ? chooser->n_arms : 0, "ContextualBanditModelSelection",
                                "a contextual bandit");
    bandit.reset(chooser);
}

ContextualBanditModelSelection::~ContextualBanditModelSelection() {
    metrics.clear();
    bandit.reset();
    models.clear();
}

// With numeric values {0.5, 2}, category {7} and two models, the contexts are {0.5, 2, 7, 1, 0}
// and {0.5, 2, 7, 0, 1}. Their length, 3 features plus 2 arms, has to equal the bandit's
// dimension. The caller sizes the outer vector, and entries beyond its end are not written.
void ContextualBanditModelSelection::buildContext(std::vector<std::vector<float>>& contexts,
                                                  const input_data& record) const {
    const std::size_t n = models.size();
    std::vector<float> base;
    base.reserve(record.numeric.size() + record.categ.size() + n);
    base.insert(base.end(), record.numeric.begin(), record.numeric.end());
    // A category enters as a plain number, and a float holds whole numbers exactly only up to
    // 2^24: 16777217 becomes 16777216.
    for (int64_t c : record.categ) base.push_back(static_cast<float>(c));
    const std::size_t arm_block = base.size();
    base.resize(arm_block + n, 0.0f);
    for (std::size_t i = 0; i < n && i < contexts.size(); ++i) {
        contexts[i] = base;
        contexts[i][arm_block + i] = 1.0f;
    }
}

// persist_loaded accepts a selection without a bandit, so each use that needs one has to ask here
// first.
void ContextualBanditModelSelection::require_bandit() const {
    if (!bandit) throw std::runtime_error("contextual bandit model selection without a bandit");
    if (models.empty()) throw std::runtime_error("contextual bandit model selection without models");
}

void ContextualBanditModelSelection::check_record_shape(const record_shape& shape, bool learning) const {
    require_bandit();
    // The counts are widened before they are added, so the sum cannot overflow 32 bits. For 2
    // numeric values, 1 category and 3 models the width is 6.
    const int64_t width = static_cast<int64_t>(shape.numeric) + static_cast<int64_t>(shape.categ) +
                          static_cast<int64_t>(models.size());
    if (width != bandit->dimension())
        throw std::invalid_argument("record has " + std::to_string(shape.numeric + shape.categ) +
                                    " numeric and categorical values, the model expects " +
                                    std::to_string(bandit->n_features));
    // The bandit cannot learn from, nor score, a context or a reward that is
    // not a number.
    refuse_values(shape, shape.numeric, refused_values::not_finite, "ContextualBanditModelSelection");
    // The label is tested only for learning, so a record that is merely to be predicted may carry
    // a NaN there.
    if (learning && !std::isfinite(shape.label))
        throw std::invalid_argument("ContextualBanditModelSelection cannot take a NaN or infinite label (" +
                                    std::to_string(shape.label) + ")");
    for (const auto& m : models) m->check_record_shape(shape, learning);
}

void ContextualBanditModelSelection::learn_prechecked(const input_data& record) {
    require_bandit();
    std::vector<std::vector<float>> contexts(models.size());
    buildContext(contexts, record);
    // As in BanditModelSelection: every child answers before anything changes.
    ko::MemberWalk walk = ko::bandits::learning_walk(models, children_work_.of(models));
    const std::vector<output::Output> outputs = ko::bandits::predict_each(walk, models, record);
    for (std::size_t i = 0; i < models.size(); ++i) {
        metrics[i]->update(record.label, outputs[i]);
        const float r = ko::bandits::reward_of(*metrics[i], metrics[i]->get());
        // ContextualBandit::update ignores the arm number, so the 1 in the context's last block is
        // what ties the reward to model i. Passing another model's context would credit that model
        // instead.
        bandit->update(static_cast<int32_t>(i), contexts[i], r);
    }
    for (auto& m : models) walk.learn(*m, record);
}

void ContextualBanditModelSelection::predict_prechecked(const input_data& record, output::Output& result) {
    require_bandit();
    std::vector<std::vector<float>> contexts(models.size());
    buildContext(contexts, record);
    // chooseBest ranks by estimated mean alone, with no bonus for uncertainty, and a tie goes to
    // the lower index.
    const int32_t k = bandit->chooseBest(contexts);
    ko::bandits::predict_one_child(*models.at(static_cast<std::size_t>(k)), record, result);
    // Set after the child has replied, so a prediction that throws leaves the earlier index in
    // place.
    answered = static_cast<std::size_t>(k);
}

double ContextualBanditModelSelection::work_per_call() const {
    return Model::work_per_call() + 2.0 * children_work_.of(models);
}

dimensions ContextualBanditModelSelection::get_dimensions() const {
    return ko::bandits::first_child_dimensions(models);
}

int32_t ContextualBanditModelSelection::class_count() const { return ko::bandits::shared_class_count(models); }

void ContextualBanditModelSelection::class_answer(output::Output& answer) const {
    ko::bandits::child_class_answer(models, answered, answer);
}

// Two selections that both lack a bandit can be equal, one with and one without cannot. The index
// in answered is left out, so having made a prediction does not make otherwise equal selections
// differ.
bool ContextualBanditModelSelection::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const ContextualBanditModelSelection*>(&other);
    if (o == nullptr || !ko::bandits::same_children(models, metrics, o->models, o->metrics)) return false;
    if (!bandit || !o->bandit) return !bandit && !o->bandit;
    return bandit->same_members(*o->bandit);
}

void ContextualBanditModelSelection::persist_loaded() const {
    ko::bandits::check_loaded_children(models, metrics, "contextual bandit model selection: ");
    if (bandit && bandit->n_arms != static_cast<int64_t>(models.size()))
        throw std::runtime_error("contextual bandit model selection: the bandit needs one arm per model");
}
