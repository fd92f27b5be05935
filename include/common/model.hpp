#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/dimensions.hpp"
#include "common/input_data.hpp"
#include "common/nesting.hpp"
#include "common/persist/equal.hpp"
#include "common/persist/input_data.hpp"
#include "common/persist/persisted.hpp"
#include "common/persist/persist.hpp"
#include "output.pb.h"


// What the checks know of the numeric values a model will see, read from the
// caller's record without copying it. Positions [0, known) are finite, NaN or
// infinite exactly where `head` is: the record's own values, as a scaler in
// front hands them on (each maps a finite value to a finite one and passes NaN
// and the infinities on as they are). Positions from `known` on were made by
// a preprocessor (an encoder's or an embedding's values, a projection's
// components); they are finite unless `rest_not_finite` says they may not be.
struct numeric_view {
    const float* head = nullptr;
    std::size_t known = 0;
    bool rest_not_finite = false;

    // True when a value among the first `n` positions of a record of `size`
    // values may be NaN (`nan`) or infinite (`infinite`); `at` gets the first
    // such known position, or `size` when only a made value may be.
    bool may_hold(std::size_t size, std::size_t n, bool nan, bool infinite, std::size_t* at = nullptr) const;
    // The first of the known positions among the first `n` that holds a
    // finite value of a magnitude above `bound`, or `size` when none does.
    std::size_t first_beyond(std::size_t size, std::size_t n, float bound) const;
};

// The shape of one record as the checks see it: the sizes of its four lists,
// its label and a view of its numeric values. Taken from a record without
// copying any of its values.
struct record_shape {
    std::size_t numeric = 0;
    std::size_t categ = 0;
    std::size_t text = 0;
    std::size_t images = 0;
    float label = 0.0f;
    numeric_view values;

    // The view of values made from all of this record's numeric values (a
    // projection's components): not finite where any of them may not be.
    numeric_view made_values() const { return {nullptr, 0, values.may_hold(numeric, numeric, true, true)}; }

    static record_shape of(const input_data& record) {
        return {record.numeric.size(), record.categ.size(), record.text.size(), record.images.size(), record.label,
                {record.numeric.data(), record.numeric.size(), false}};
    }
};

// The value rule: a model that cannot take NaN or infinite numeric values
// refuses a record holding one where it reads (among its first `n` values),
// as the view above tells. Throws std::invalid_argument naming the model
// `who`, the position and what it cannot take.
enum class refused_values { nan, infinite, not_finite };
void refuse_values(const record_shape& shape, std::size_t n, refused_values which, const char* who);

// The magnitude rule: a model that keeps single-precision sums of what it
// learns (of the values, their squares, or what it derives from them) cannot
// learn a value so large that those sums overflow or that the values of
// ordinary size that follow vanish in them: it would never learn again. It
// refuses, when learning, a finite numeric value (among its first `n`, where
// the view knows them) or a label of a magnitude beyond its bound, naming the
// field and the bound. kMaxLearnedMagnitude is the bound of the scalers and
// the learners whose sums hold squares: 2^64 (about 1.8e19), whose square is
// about the largest float. NaN and the infinities are the value rule's.
inline constexpr float kMaxLearnedMagnitude = 0x1p64f;
// The bound of the labels of the regressors whose statistics hold sums of
// squared labels (or gradients) in single precision: 2^47 (about 1.4e14),
// whose square summed over 2^32 records stays below the float's limit.
inline constexpr float kMaxSquaredLabel = 0x1p47f;
void refuse_large_values(const record_shape& shape, std::size_t n, float bound, const char* who);
void refuse_large_label(float label, float bound, const char* who);

// The learned-magnitude rule: a model that keeps single-precision sums or
// means of the labels it learned loses them when it learns a label more than
// 2^24 times their magnitude `learned` (every label it learned would then lie
// below the new sums' precision, and it would mostly predict the one label for
// good). It refuses such a label, naming it, `learned` and the bound. Labels
// within +-2^24 are always taken, and any label while `learned` is 0 (nothing
// but zeros learned): only the labels learned are ever lost.
inline constexpr double kMaxLabelOverLearned = 0x1p24;
void refuse_label_beyond_learned(float label, double learned, const char* who);

// The shape rule, the one every check of a record's lists follows (a model's
// entry check, a preprocessor's input check, and the checks of a class's own
// list-taking entry points such as the Hoeffding tree's learn_one_with_label):
//
//   a count of -1 accepts any size; any other count accepts exactly that size.
//
// Exact, not "at least": a count is the number of entries of that list, the
// width the model was built for from the record layout, and every record
// built from that layout has exactly that many. Narrower records would leave
// a leaf learner reading past the end; wider ones would leave a scaler without
// statistics for the extra positions, so neither side could take them. The
// three flags of `dimensions` describe no list and play no part here.
//
// Throws std::invalid_argument "record has N <what> values, the model expects M"
// for the first list (numeric, categorical, text, image) whose size differs.
void require_count(int32_t expected, std::size_t actual, const char* what);
void require_shape(const dimensions& expected, const record_shape& shape);

namespace ko {
// Model::class_count of a model that gives no class probabilities.
inline constexpr int32_t kNoClasses = 0;
// Model::class_count of a model whose classes user code or a server decides:
// a composite accepts it, whatever its own class count.
inline constexpr int32_t kAnyClasses = -1;
}  // namespace ko

// The interface of every model, from a leaf learner to a meta-model that owns
// a tree of children. A model is driven from one thread at a time.
//
// A concrete class derives from ko::Persisted (below), lists its stored
// members once (its own and, wherever they belong in the stored order, the
// inherited `dims`) and writes its algorithm:
//
//     class MStream : public ko::Persisted<MStream, Model> {
//     public:
//         KO_PERSIST_CLASS(MStream, &MStream::num_rows, ..., &MStream::dims);
//         void learn_prechecked(const input_data& record) override;
//         void predict_prechecked(const input_data& record, output::Output& result) override;
//         ...
//     };
//
// and joins its family's class list, `model_classes` in the family.hpp of its
// folder (common/family.hpp), from which the catalogue collects the
// registries. Its member list is frozen once models of it are stored: the
// class id derives from it, so a member added, removed or retyped makes every
// stored model of the class unloadable.
// A composite holds its children (models, detectors, preprocessors, bandits,
// metrics) through ko::Owned (common/owned.hpp), alone or in lists and maps:
// its defaulted copy is then deep, and the persisted base runs the children's
// serialize_hooks() / deserialize_hooks() before its own (run_hooks in
// common/persist/persist.hpp). A record it makes for its children (a
// relabelled copy, a preprocessor's output) it marks with lend_to_members
// (common/input_data.hpp) before passing it down, so that user code below
// cannot change it under the siblings that read it next. A composite is its
// member list, its algorithm and these records.
//
// Stopping. After an exception leaves a call (Ctrl-C's ko::interrupted, an
// error of user code or of a server), each model of the tree that is not a
// composite is exactly as before its own call or exactly as after it; and
// Ctrl-C ends any call within about a second, wherever it waits or works
// (common/interrupt.hpp). A composite keeps its part of the rule by the order
// of its steps: it calls its members one after another and updates what it
// keeps about member i (its weight sums, reward, detector, a count, a
// history) right after member i's call returns, with nothing that can throw
// in between; what it gathers first (its members' predictions) changes
// nothing. A stopped call then leaves the composite as after the steps that
// finished and as before for the rest: every member as after its finished
// calls (a member given the record k times and stopped at repeat j as after j
// learns), and the composite's own state agreeing with them. It may call
// ko::interruption_point() between two steps (between two members, two
// repeats), never inside one; it holds no scope that keeps its members'
// own interruption points from stopping, and it copies nothing to put back.
//
// Records. A record this model cannot take is refused (std::invalid_argument)
// before anything changes anywhere in the tree: learn_one and predict_one of a
// class that reads the record begin with check_record and go on with the
// same steps as learn_prechecked / predict_prechecked, which skip that check.
// The check covers the values as well as the shape: a record that any model
// of the tree would refuse for its values (a NaN or an infinity where a model
// cannot take one, a label a model cannot learn) is refused by the check at
// the root, as each model will see it after the preprocessors and composites
// in front of it (check_record_shape, with the record_shape's numeric_view
// and label). A value a model can take must never spoil it: each model either
// refuses a value in its check or takes it in a defined way (as a missing
// value, a skipped record, a clipped step), and goes on learning and
// predicting finite outputs afterwards.
class Model {
public:
    Model() = default;
    Model(const Model&) = default;
    Model& operator=(const Model&) = default;

    virtual void predict_one(const input_data& record, output::Output& result) = 0;
    // Default: a model that cannot learn ignores records.
    virtual void learn_one(const input_data& record);
    // Default: learn_one on each record, in order; stops at the first that throws.
    virtual void learn_many(const std::vector<input_data>& records);
    // Default: serialise, then load the bytes as a new model; the caller owns it.
    virtual Model* clone();
    // Runs the steps before saving (serialize_hooks() of each child, then
    // this model's), then writes the whole state.
    virtual std::string serialize() = 0;
    // serialize() in two steps, for a caller that provides the storage (the
    // Python binding writes straight into a `bytes` object): runs
    // serialize_hooks() and measures the state; the image's write_to then
    // fills exactly size() bytes with what serialize() returns. Nothing may
    // change the model in between.
    ko::persist::RootImage<Model> measure_state() {
        persist_hooks(ko::persist::hook_step::saving);
        return ko::persist::RootImage<Model>(*this);
    }
    virtual uint32_t get_struct_pack_id() const = 0;
    // Moves state the serialiser cannot see into stored members. This
    // model's own step: the persisted base runs its children's first.
    virtual void serialize_hooks();
    // Rebuilds runtime state from stored members after a load. This model's
    // own step, after its children's (ko::persist::run_hooks).
    virtual void deserialize_hooks();
    virtual dimensions get_dimensions() const;
    // True when both hold equal stored state; false across classes.
    virtual bool operator==(const Model& other) const = 0;
    // Refuses (std::invalid_argument) a record this model cannot take, before
    // anything changes anywhere in the tree below it: check_record_shape of the
    // record's shape. Works on the sizes and the label only, so it copies
    // nothing.
    void check_record(const input_data& record, bool learning) const;
    // The shape rule (require_shape above) against get_dimensions(), then,
    // when learning, check_label(shape.label). A composite checks the shape
    // each child will see instead, so that a record one child would refuse is
    // refused before any part of the tree learns it.
    virtual void check_record_shape(const record_shape& shape, bool learning) const;
    // Refuses a label this model cannot learn. Default: accepts any.
    virtual void check_label(float label) const;
    // The work one call of this model costs, in the units of
    // common/work_per_record.hpp, for the one long-step rule (ko::long_step):
    // a composite weighs its walk over many members or many repeats by it.
    // Default: ko::call_work of its dimensions; a network weighs its weights,
    // a composite adds the calls one of its calls is expected to make of its
    // members (ko::MemberWalk).
    virtual double work_per_call() const;
    // How many classes this model's predictions score, as a composite that
    // reads class probabilities sees them (class_answer below): a
    // classifier's class count, and that of a composite over classifiers,
    // which shares it with them (the factory refuses a tree in which the two
    // differ: ko::factory::require_child_classes). ko::kNoClasses for a model
    // that gives no class probabilities (a regressor, a detector, an
    // embedding, a forecaster), which a composite reading them cannot use;
    // ko::kAnyClasses where user code or a server decides what it gives.
    virtual int32_t class_count() const { return ko::kNoClasses; }
    // Rewrites `answer`, a prediction this model has just made, into what a
    // composite over classifiers reads of it (a member's vote, an arm's
    // reward): class_probabilities holding the class_count() class
    // probabilities alone, and predicted_class the class. Default: the
    // prediction as it is. A model whose predictions carry more (an exported
    // classifier's label output before its probabilities) drops it here; a
    // model that answers with a child's prediction asks that child.
    virtual void class_answer(output::Output& answer) const;
    // predict_prechecked, then class_answer: a member's prediction as a
    // composite over classifiers reads it.
    void predict_classes(const input_data& record, output::Output& answer) {
        predict_prechecked(record, answer);
        class_answer(answer);
    }
    // learn_one and predict_one without the record check, for a caller that
    // has just checked this record against this model (check_record, with
    // `learning` true or false to match): the Python entry for the root, a
    // composite for its children. A class whose learn_one / predict_one check
    // the record overrides these to skip the check; the default runs
    // learn_one / predict_one, which then merely check once more.
    virtual void learn_prechecked(const input_data& record);
    virtual void predict_prechecked(const input_data& record, output::Output& result);
    virtual ~Model() = default;

    KO_PERSIST_BASE(Model);

    // A new model of the class recorded in `buffer`, after its
    // deserialize_hooks(). Throws ko::persist::load_error on a bad buffer.
    static std::unique_ptr<Model> deserialize(const std::string& buffer);

protected:
    dimensions dims;
};

namespace ko {

namespace detail {

// Whether a member of type M holds models (through owning pointers, or
// lists, maps or arrays of them).
template <class M>
constexpr bool holds_models() {
    if constexpr (ko::persist::converted<M>) return false;
    else if constexpr (ko::persist::polymorphic_pointer<M>) return std::is_base_of_v<Model, typename M::element_type>;
    else if constexpr (ko::persist::sequence<M>) return holds_models<typename M::value_type>();
    else if constexpr (ko::persist::fixed_array<M>) return holds_models<ko::persist::array_element_t<M>>();
    else if constexpr (ko::persist::map_like<M>) return holds_models<typename M::mapped_type>();
    else return false;
}

template <class Derived, class Base>
class PersistedModel : public Base {
public:
    using Base::Base;

    Model* clone() override {
        if constexpr (std::is_copy_constructible_v<Derived>)
            return new Derived(self());
        else
            return Base::clone();
    }
    std::string serialize() override {
        this->persist_hooks(ko::persist::hook_step::saving);
        return ko::persist::to_bytes(self());
    }
    bool operator==(const Model& other) const override { return ko::persist::same_stored_state(self(), other); }
    void learn_one(const input_data& record) override {
        this->check_record(record, true);
        this->learn_prechecked(record);
    }
    void predict_one(const input_data& record, output::Output& result) override {
        this->check_record(record, false);
        this->predict_prechecked(record, result);
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace detail

// What a model's member list already says: clone() is the copy (or a save and
// a load, for a class that cannot be copied), serialize() runs the hooks and
// writes the members, == compares the stored members of two objects of the
// same class (ko::persist::stored_equal), and learn_one / predict_one check
// the record and then run learn_prechecked / predict_prechecked. A class
// overrides one of them only where it must differ. `Base` is Model or a class
// between Model and `Derived` that implements the two prechecked steps.
template <class Derived, class Base>
class Persisted<Derived, Base, Model> : public detail::PersistedModel<Derived, Base> {
public:
    using detail::PersistedModel<Derived, Base>::PersistedModel;
};

// Straight over Model, the class writes the two prechecked steps itself.
template <class Derived>
class Persisted<Derived, Model, Model> : public detail::PersistedModel<Derived, Model> {
public:
    using detail::PersistedModel<Derived, Model>::PersistedModel;
    void learn_prechecked(const input_data& record) override = 0;
    void predict_prechecked(const input_data& record, output::Output& result) override = 0;
};

}  // namespace ko
