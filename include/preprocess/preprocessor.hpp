#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/dimensions.hpp"
#include "common/input_data.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"
#include "common/persist/equal.hpp"
#include "common/persist/persist.hpp"
#include "common/persist/persisted.hpp"
#include "output.pb.h"

// A preprocessor rewrites one record in place before a model sees it: scalers
// replace numeric values, encoders and image readers append numeric values.
//
// A concrete class lists its stored members once, its own first, then the
// inherited `input_dims` and `output_dims`:
//
//     KO_PERSIST_CLASS(MinMaxScaler, &MinMaxScaler::max_values, ..., &MinMaxScaler::input_dims,
//                      &MinMaxScaler::output_dims);
//
// and joins its family's class list, `preprocessor_classes` in the family.hpp
// of its folder (common/family.hpp); once stored, its member list is frozen
// (see common/model.hpp).
class PreProcessor {
public:
    PreProcessor() = default;
    PreProcessor(const PreProcessor&) = default;
    PreProcessor& operator=(const PreProcessor&) = default;

    // Rewrites the record from the learned state; the state stays as it is.
    virtual void transform_one(input_data& record) = 0;
    // Updates the state from the record, then leaves the record as
    // transform_one would with the updated state.
    virtual void learn_one(input_data& record) = 0;
    // A deep copy, both shapes included; the caller owns it.
    virtual PreProcessor* clone() const = 0;
    // Same class and equal stored members (the shapes included).
    virtual bool operator==(const PreProcessor& other) const = 0;
    // Moves state the serialiser cannot see into stored members.
    virtual void serialize_hooks();
    // Runs serialize_hooks(), then writes the whole state.
    virtual std::string serialize() = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    // Rebuilds runtime state from stored members after a load.
    virtual void deserialize_hooks();
    virtual dimensions get_input_dimensions() const;
    virtual dimensions get_output_dimensions() const;
    // Refuses (std::invalid_argument) a record of this shape, before anything
    // changes. Default: the shape rule (model.hpp) against
    // get_input_dimensions().
    virtual void check_input(const record_shape& shape) const;
    // The shape of the record that learn_one and transform_one make of a
    // record of shape `in` that check_input accepted. Default: the counts
    // get_output_dimensions() sets, the other lists and the label as they
    // came in; the numeric values as they came in where the count stays (a
    // scaler), and made values otherwise. A class whose output depends on its input otherwise (one that
    // appends values after the record's own) overrides it.
    virtual record_shape output_shape(const record_shape& in) const;
    // Refuses (std::invalid_argument) a record of this shape for its values
    // (the record_shape's view of its numeric values and its label), before
    // anything changes: what learn_one (`learning`) or transform_one would
    // refuse later. Default: refuses nothing.
    virtual void check_values(const record_shape& shape, bool learning) const;
    // What a preprocessor that learns nothing reads from the record's own
    // fields and may refuse the record for (an image that does not decode):
    // read from the caller's record before any preprocessor in front of it
    // learns, so that such a refusal leaves the whole chain as it was.
    // apply() then leaves the record as learn_one and transform_one would,
    // reading nothing again.
    class read_ahead {
    public:
        virtual ~read_ahead() = default;
        virtual void apply(input_data& record) = 0;
    };
    // Default (and for a record with nothing to read): nothing, the
    // preprocessor reads the record in its turn.
    virtual std::unique_ptr<read_ahead> read_before(const input_data& record) const;
    virtual ~PreProcessor() = default;

    KO_PERSIST_BASE(PreProcessor);

    // A new preprocessor of the class recorded in `buffer`, after its
    // deserialize_hooks(). Throws ko::persist::load_error on a bad buffer.
    static std::unique_ptr<PreProcessor> deserialize(const std::string& buffer);

protected:
    // Refuses (std::invalid_argument) a record with more numeric values than
    // the `width` positions this preprocessor keeps statistics for.
    static void check_numeric_width(std::size_t record_width, std::size_t width);

    dimensions input_dims;
    dimensions output_dims;
};

// A preprocessor in front of a child model. Records are copied, the copy is
// transformed and handed to the child, so the caller's record never changes.
// A record is checked as each part will see it before either learns from it:
// the raw shape against the preprocessor, the shape it turns into against the
// child (and so on down a chain of these); and the preprocessors further down
// a chain read what they may refuse it for (read_before) before the first
// one learns.
class PreProcessorModel : public ko::Persisted<PreProcessorModel, Model> {
public:
    // For the loader: no child, no preprocessor.
    PreProcessorModel() = default;
    // Takes ownership of both at once, also when it throws: both must be
    // present and the preprocessor's output shape must fit the child's input.
    PreProcessorModel(Model* model, PreProcessor* preprocessor);

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The shape of the raw records the preprocessor accepts.
    dimensions get_dimensions() const override;
    // The shape against the preprocessor, then the shape it will hand on
    // against the child.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    // The child's: a preprocessor hands the label on unchanged.
    void check_label(float label) const override;
    // The model's: the preprocessor leaves the labels as they are.
    int32_t class_count() const override { return model ? model->class_count() : ko::kNoClasses; }
    void class_answer(output::Output& answer) const override {
        if (model) model->class_answer(answer);
    }

    KO_PERSIST_CLASS(PreProcessorModel, &PreProcessorModel::model, &PreProcessorModel::preprocessor,
                     &PreProcessorModel::dims);
    // A stored pair must still fit together.
    void persist_loaded() const;

    const Model* child() const { return model.get(); }
    const PreProcessor* get_preprocessor() const { return preprocessor.get(); }

private:
    // Both parts, or std::runtime_error (a default object that was never loaded).
    void require_parts() const;
    // True when `child` is of exactly this class: the walks down a chain of
    // preprocessors take its steps over in their loop.
    static bool continues_chain(const Model* child);
    // What the preprocessors below the first of the chain read ahead of the
    // record (read_before), each with its level, in the chain's order.
    using chain_reads = std::vector<std::pair<const PreProcessorModel*, std::unique_ptr<PreProcessor::read_ahead>>>;
    chain_reads read_ahead(const input_data& record) const;
    // The walk of learn_prechecked and predict_prechecked: each level's
    // preprocessor learns (or transforms) the copy in turn, or its read is
    // applied; returns the first level whose child is not of this class.
    PreProcessorModel* run_chain(input_data& copy, bool learning, chain_reads& reads);

    // Declared in this order so that a copy clones the preprocessor first
    // (a preprocessor that cannot be copied leaves the child uncloned).
    ko::Owned<PreProcessor> preprocessor;
    ko::Owned<Model> model;
};

namespace ko {

// A preprocessor's copy, bytes and equality, derived from its member list
// (see Persisted in common/model.hpp).
template <class Derived, class Base>
class Persisted<Derived, Base, PreProcessor> : public Base {
public:
    using Base::Base;

    PreProcessor* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
    std::string serialize() override {
        this->persist_hooks(ko::persist::hook_step::saving);
        return ko::persist::to_bytes(static_cast<const Derived&>(*this));
    }
    bool operator==(const PreProcessor& other) const override {
        return ko::persist::same_stored_state(static_cast<const Derived&>(*this), other);
    }
};

}  // namespace ko
