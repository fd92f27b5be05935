#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/composites/member_walk.hpp"
#include "algorithms/ensembles/ensemble_support.hpp"
#include "common/drift/base_drift.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

namespace ko::ensembles {

// What boosting and leveraging bagging share: members that each learn a record
// a drawn number of times, the class count of their vote, the seed of the
// generator the draws come from, and, for the ensembles that renew their
// members, the prototype model and detector and one detector per member.
//
// An ensemble is one of two kinds, fixed when it is made:
//   - renewing: n_models copies of `base_model`, each watched by a copy of
//     `base_drift` (the most alarmed is replaced on a drift);
//   - fixed: distinct, already built members, no prototypes, no detectors.
//
// Each concrete class lists the members it stores, these among them, in its
// own stored order.
class ResamplingEnsemble : public Model {
public:
    // Renewing: the prototype's (the stored shape without one). Fixed: the
    // first member's (the stored shape without members).
    dimensions get_dimensions() const override;
    int32_t class_count() const override { return n_classes; }
    // The record as each member sees it. Renewing: the prototype checks it
    // while there is no member, and an ensemble without a prototype refuses
    // every record. Fixed: the stored shape checks it while there is no member.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    // Its own call's, and the work of one learn of its members
    // (members_work of calls_per_member()): what a composite that holds it
    // weighs its walk by.
    double work_per_call() const override;
    // What `calls` calls of each member cost (Model::work_per_call): those of
    // the prototype's copies (renewing), or of each member (fixed).
    double members_work(double calls) const;

    int32_t n_models = 0;
    Members models;
    Detectors drift_detectors;          // renewing only: one per member
    ko::Owned<BaseDrift> base_drift;    // renewing only
    ko::Owned<Model> base_model;        // renewing only
    int32_t n_classes = 0;
    int32_t seed = 0;

protected:
    enum class Kind { renewing, fixed };

    // An empty ensemble of that kind, for the loader. `who` names the class in
    // messages.
    ResamplingEnsemble(const char* who, Kind kind) : who_(who), kind_(kind) {}
    // A renewing ensemble: takes ownership of `base` and of `drift` (the
    // default detector when null). Refuses (std::invalid_argument) n_models
    // outside [1, kMaxMembers], no base model and a class count outside
    // [1, kMaxClasses]. The members are made by fill_members().
    ResamplingEnsemble(const char* who, int32_t n_models, std::unique_ptr<Model> base, int32_t n_classes,
                       int32_t seed, std::unique_ptr<BaseDrift> drift);
    // A fixed ensemble: adopts every child, also when it throws. Refuses
    // (std::invalid_argument) no children, a class count outside
    // [1, kMaxClasses], a missing child and neighbours whose input dimensions
    // disagree.
    ResamplingEnsemble(const char* who, std::vector<std::unique_ptr<Model>> children, int32_t n_classes,
                       int32_t seed);

    // n_models fresh copies of the prototypes (renewing).
    void fill_members();
    // Replaces the most alarmed member and its detector by fresh copies of the
    // prototypes; returns its index (renewing).
    std::size_t renew_most_alarmed();
    // The loaded counts: members (and weight sums, for an ensemble that keeps
    // `weights` of them per member) as many as n_models, a class count in range.
    void check_loaded_counts(const std::size_t* weights = nullptr) const;
    // The loaded members: for a renewing ensemble one detector per member and
    // both prototypes, for a fixed one no missing member and neighbours that
    // agree.
    void check_loaded_members() const;
    // The calls one learned record is expected to make of each member.
    virtual double calls_per_member() const = 0;
    // Throws std::runtime_error "invalid WHO state: WHAT".
    [[noreturn]] void bad_state(const std::string& what) const;
    const char* who() const { return who_; }

    // The draws' generator. Not stored: a loaded ensemble starts from state 1,
    // a copy goes on from where its source stands.
    Engine engine;

private:
    const char* who_;
    Kind kind_;
    ko::MembersWork fixed_work_;  // fixed: one call of each member
};

}  // namespace ko::ensembles
