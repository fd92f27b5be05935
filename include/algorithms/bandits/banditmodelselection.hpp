#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/composites/member_walk.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

// Picks among several child models with a bandit, one arm per child. On each
// labelled record every child predicts it and its metric scores the
// prediction: the score is the child's reward (see reward_of below: a smaller
// error is a larger reward). Then every child learns the record, and the
// bandit's chooseBest() names the child that answers predictions from then on
// (child 0 before the first record).
//
// Every child learns every record, so that each arm's reward measures a child
// that has seen the whole stream: were only the bandit's chosen child to
// learn, a child that is never chosen would keep the low reward of an
// untrained model and never be chosen, and the first child to learn would win
// whatever its quality. The bandit's chooseAction() is not used here.
class BanditModelSelection : public ko::Persisted<BanditModelSelection, Model> {
public:
    // For the loader, which fills every stored member.
    BanditModelSelection() = default;
    // Takes ownership of every child, of the bandit and of the first
    // models.size() metrics, but only when it returns: when it throws
    // (std::invalid_argument) the caller still owns them all. Refuses no
    // child, a missing child, bandit or metric, fewer metrics than children, a
    // bandit with another number of arms, and neighbouring children whose
    // input dimensions disagree.
    BanditModelSelection(std::vector<Model*> models, Bandit* bandit, std::vector<ko::algo::metrics::Metric*> metrics);
    ~BanditModelSelection() override;
    // Deep copies (ko::Owned); a move takes the children over.
    BanditModelSelection(const BanditModelSelection&) = default;
    BanditModelSelection(BanditModelSelection&&) noexcept = default;
    BanditModelSelection& operator=(const BanditModelSelection&) = default;
    BanditModelSelection& operator=(BanditModelSelection&&) noexcept = default;

    // Appends a child and its metric (taken over) and one arm to the bandit.
    // No dimension check.
    void add_model(Model* model, ko::algo::metrics::Metric* metric);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The first child's.
    dimensions get_dimensions() const override;
    // The class count its arms share (arms that disagree are refused when
    // built); ko::kNoClasses when one of them gives no class probabilities.
    int32_t class_count() const override;
    // Its own call's, and a prediction and a learn of each child.
    double work_per_call() const override;
    // The best child's, which answered.
    void class_answer(output::Output& answer) const override;
    // Every child predicts each record it learns, so each checks it.
    void check_record_shape(const record_shape& shape, bool learning) const override;

    KO_PERSIST_CLASS(BanditModelSelection, &BanditModelSelection::models, &BanditModelSelection::bandit,
                     &BanditModelSelection::metrics, &BanditModelSelection::best_model, &BanditModelSelection::dims);
    // Refuses no child, missing parts, a metric count or bandit arm count
    // other than the child count, and a best child outside the children.
    void persist_loaded() const;

    int32_t best_model = 0;
    std::vector<ko::Owned<Model>> models;
    ko::Owned<Bandit> bandit;
    std::vector<ko::Owned<ko::algo::metrics::Metric>> metrics;

private:
    ko::MembersWork children_work_;
};

namespace ko::bandits {

// Throws std::invalid_argument "All models must have the same input
// dimensions." when two neighbouring dimensions disagree: a count agrees when
// equal or -1 on either side; the flags must be equal.
void require_same_dimensions(const std::vector<dimensions>& dims);

// The reward of a child whose metric reads `value`: the value itself for the
// accuracy and the AUC (0 for a NaN), and -error for the error metrics (an
// error that is NaN or beyond the float range counts as the largest float),
// so that the arm of the smaller error (MAE, MSE, RMSE as named) is the arm
// of the larger reward. The bandits sum rewards in double precision, so that
// one far-out label does not swamp the sums of every later record.
float reward_of(const ko::algo::metrics::Metric& metric, float value);

// ---- what the two selections share: children, each with its metric ----------------
using Children = std::vector<ko::Owned<Model>>;
using Scores = std::vector<ko::Owned<ko::algo::metrics::Metric>>;

// Refuses (std::invalid_argument "WHO needs ..." / "WHO got ...") no child, no
// chooser, fewer metrics than children, a chooser with another arm count, a
// missing child or metric, and neighbours whose input dimensions disagree;
// otherwise takes the children and their metrics over. Nothing is taken over
// when it throws.
void adopt_children(Children& models, Scores& metrics, const std::vector<Model*>& children,
                    const std::vector<ko::algo::metrics::Metric*>& scores, bool has_chooser, int64_t chooser_arms,
                    const char* who, const char* chooser_name);

// Children and metrics compare equal one by one (two missing ones are equal).
bool same_children(const Children& a_models, const Scores& a_metrics, const Children& b_models,
                   const Scores& b_metrics);

// A loaded selection holds at least one child, no missing child or metric, and
// one metric per child; otherwise std::runtime_error PREFIX + the fault.
void check_loaded_children(const Children& models, const Scores& metrics, const std::string& prefix);

// The walk of one learn over the children (ko::MemberWalk): each child
// predicts the record, then each learns it; `work` is what one call of each
// costs.
ko::MemberWalk learning_walk(const Children& models, double work);
// Every child's prediction of `record`, in order, in `walk`, as its metric
// reads it (Model::predict_classes): the first step of a selection's
// learn_one, which changes nothing (a wait in it may be ended by Ctrl-C and
// leave the selection as it was).
std::vector<output::Output> predict_each(ko::MemberWalk& walk, Children& models, const input_data& record);
// The chosen child's prediction, in a walk of its own.
void predict_one_child(Model& child, const input_data& record, output::Output& result);
// The first child's input dimensions; the default ones without children.
dimensions first_child_dimensions(const Children& models);
// The class count of the children (Model::class_count): ko::kNoClasses when
// one of them gives no class probabilities, else that of the first child
// whose count is fixed, else ko::kAnyClasses.
int32_t shared_class_count(const Children& models);
// The class answer of child `index` (Model::class_answer), which answered;
// nothing for an index outside the children.
void child_class_answer(const Children& models, std::size_t index, output::Output& answer);

}  // namespace ko::bandits
