#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/composites/member_walk.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

// Picks among several child models with a contextual bandit. Child i's
// context is the record's numeric values, then its categorical values as
// floats, then a one-hot block of the children with entry i set. On a
// labelled record every child predicts, its metric's value rewards its arm
// in its context (ko::bandits::reward_of: a smaller error is a larger
// reward), and then every child learns the record (as in
// BanditModelSelection, so that no child is judged untrained). A prediction
// asks the bandit's chooseBest() anew each time; chooseAction() is not used.
//
// The bandit learns from the record's values, so a NaN or infinite numeric
// value and a NaN or infinite label are refused (std::invalid_argument),
// before anything changes, even where the children would take them.
class ContextualBanditModelSelection : public ko::Persisted<ContextualBanditModelSelection, Model> {
public:
    // For the loader, which fills every stored member.
    ContextualBanditModelSelection() = default;
    // Takes ownership of every child, of the bandit and of the first
    // models.size() metrics, but only when it returns: when it throws
    // (std::invalid_argument) the caller still owns them all. Refuses no
    // child, no bandit, a missing child or metric, fewer metrics than
    // children, a bandit with another number of arms, and neighbouring
    // children whose input dimensions disagree.
    ContextualBanditModelSelection(std::vector<Model*> models, ContextualBandit* bandit,
                                   std::vector<ko::algo::metrics::Metric*> metrics);
    ~ContextualBanditModelSelection() override;
    // Deep copies (ko::Owned); a move takes the children over.
    ContextualBanditModelSelection(const ContextualBanditModelSelection&) = default;
    ContextualBanditModelSelection(ContextualBanditModelSelection&&) noexcept = default;
    ContextualBanditModelSelection& operator=(const ContextualBanditModelSelection&) = default;
    ContextualBanditModelSelection& operator=(ContextualBanditModelSelection&&) noexcept = default;

    // Fills contexts[0 .. n-1] (the caller sizes it to n entries).
    void buildContext(std::vector<std::vector<float>>& contexts, const input_data& record) const;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The first child's.
    dimensions get_dimensions() const override;
    // The class count its arms share (arms that disagree are refused when
    // built); ko::kNoClasses when one of them gives no class probabilities.
    int32_t class_count() const override;
    // Its own call's, and a prediction and a learn of each child.
    double work_per_call() const override;
    // The class answer of the child that answered the last prediction.
    void class_answer(output::Output& answer) const override;
    // Every child sees the record, and its numeric and categorical values
    // must fill the bandit's contexts exactly; the numeric values (and, when
    // learning, the label) must be finite. A loaded state without a bandit
    // throws std::runtime_error here.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    // Children and metrics one by one, and the bandits' members: unlike the
    // member-wise equality, the bandits' classes are not compared (a LinTS
    // and a LinUCB with equal members are equal), nor the stored shape.
    bool operator==(const Model& other) const override;

    KO_PERSIST_CLASS(ContextualBanditModelSelection, &ContextualBanditModelSelection::models,
                     &ContextualBanditModelSelection::bandit, &ContextualBanditModelSelection::metrics,
                     &ContextualBanditModelSelection::dims);
    // Refuses no child, missing children or metrics, a metric count or bandit
    // arm count other than the child count. A missing bandit loads (and
    // throws at learn or predict).
    void persist_loaded() const;

    std::vector<ko::Owned<Model>> models;
    ko::Owned<ContextualBandit> bandit;
    std::vector<ko::Owned<ko::algo::metrics::Metric>> metrics;

private:
    void require_bandit() const;

    ko::MembersWork children_work_;
    // The child that answered the last predict_one (not stored).
    std::size_t answered = 0;
};
