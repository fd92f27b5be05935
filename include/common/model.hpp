#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/dimensions.hpp"
#include "common/input_data.hpp"
#include "common/persist/input_data.hpp"
#include "common/persist/persist.hpp"
#include "output.pb.h"

// The interface of every model, from a leaf learner to a meta-model that owns
// a tree of children. A model is driven from one thread at a time.
//
// A concrete class lists its stored members once (its own and, wherever they
// belong in the stored order, the inherited `dims`):
//
//     class HalfSpaceTrees : public Model {
//     public:
//         KO_PERSIST_CLASS(HalfSpaceTrees, &HalfSpaceTrees::n_trees, ..., &HalfSpaceTrees::dims);
//         std::string serialize() override { serialize_hooks(); return ko::persist::to_bytes(*this); }
//         ...
//     };
//
// and gets one row in the registry in src/common/model.cpp.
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
    // Runs serialize_hooks(), then writes the whole state.
    virtual std::string serialize() = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    // Moves state the serialiser cannot see into stored members.
    virtual void serialize_hooks();
    // Rebuilds runtime state from stored members after a load.
    virtual void deserialize_hooks();
    virtual dimensions get_dimensions() const;
    // True when both hold equal stored state; false across classes.
    virtual bool operator==(const Model& other) const = 0;
    // Refuses (std::invalid_argument) a record this model cannot take, before
    // any state changes. Default: every count of get_dimensions() that is not
    // -1 must equal the size of the matching list; then, when learning,
    // check_label(record.label).
    virtual void check_record(const input_data& record, bool learning) const;
    // Refuses a label this model cannot learn. Default: accepts any.
    virtual void check_label(float label) const;
    virtual ~Model() = default;

    KO_PERSIST_BASE(Model);

    // A new model of the class recorded in `buffer`, after its
    // deserialize_hooks(). Throws ko::persist::load_error on a bad buffer.
    static std::unique_ptr<Model> deserialize(const std::string& buffer);

protected:
    dimensions dims;
};
