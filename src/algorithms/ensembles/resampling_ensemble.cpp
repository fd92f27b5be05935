/*
 * Keeps the members and common checks of an ensemble that is built in one of two ways. A renewing
 * ensemble holds a base model and a drift detector, from which its members are filled and later
 * renewed; a fixed one takes over ready-made children and uses neither. kind_ records which
 * constructor ran, and the dimension, shape, work and load checks branch on it. Error texts carry
 * the name given as who.
 */
#include "algorithms/ensembles/resampling_ensemble.hpp"

#include <stdexcept>
#include <iterator>
#include <utility>

namespace ko::ensembles {

// Makes a renewing ensemble, with a default detector when none is given. No member is created
// here; that is left to fill_members, so the checks must cope with an empty member list.
ResamplingEnsemble::ResamplingEnsemble(const char* who, int32_t n_models_, std::unique_ptr<Model> base,
                                       int32_t n_classes_, int32_t seed_, std::unique_ptr<BaseDrift> drift)
    : n_models(n_models_),
      base_drift(drift ? std::move(drift) : default_detector()),
      base_model(std::move(base)),
      n_classes(n_classes_),
      seed(seed_),
      engine(seeded_engine(seed_)),
      who_(who),
      kind_(Kind::renewing) {
    require_member_count(n_models, who_);
    if (!base_model) throw std::invalid_argument(std::string(who_) + " needs a base model");
    require_class_count(n_classes, who_);
}

// Makes a fixed ensemble. The move iterators empty the pointers but not the vector, so
// children.size() gives the right n_models whether it is read before or after the move.
ResamplingEnsemble::ResamplingEnsemble(const char* who, std::vector<std::unique_ptr<Model>> children,
                                       int32_t n_classes_, int32_t seed_)
    : n_models(static_cast<int32_t>(children.size())),
      models(std::make_move_iterator(children.begin()), std::make_move_iterator(children.end())),
      n_classes(n_classes_),
      seed(seed_),
      engine(seeded_engine(seed_)),
      who_(who),
      kind_(Kind::fixed) {
    if (models.empty()) throw std::invalid_argument(std::string(who_) + " needs at least one child");
    require_class_count(n_classes, who_);
    require_neighbours_agree(models);
}

void ResamplingEnsemble::fill_members() { fill_watched(models, drift_detectors, *base_model, *base_drift, n_models); }

std::size_t ResamplingEnsemble::renew_most_alarmed() {
    return ko::ensembles::renew_most_alarmed(models, drift_detectors, *base_model, *base_drift);
}

dimensions ResamplingEnsemble::get_dimensions() const {
    if (kind_ == Kind::fixed) return front_dimensions(models, dims);
    return base_model ? base_model->get_dimensions() : dims;
}

void ResamplingEnsemble::check_record_shape(const record_shape& shape, bool learning) const {
    if (kind_ == Kind::renewing) {
        if (!base_model) throw std::runtime_error(std::string(who_) + " has no base model");
        // With no members yet, the base model answers for the clones to come.
        if (models.empty()) base_model->check_record_shape(shape, learning);
    } else if (models.empty()) {
        Model::check_record_shape(shape, learning);
    }
    for (const auto& m : models) m->check_record_shape(shape, learning);
}

// calls is the number of calls per member. Renewing members are costed as copies of the base
// model: 10 members at 2 calls each count as 20 times its work.
double ResamplingEnsemble::members_work(double calls) const {
    if (kind_ == Kind::renewing)
        return base_model ? calls * static_cast<double>(models.size()) * base_model->work_per_call() : 0.0;
    return calls * fixed_work_.of(models);
}

double ResamplingEnsemble::work_per_call() const { return Model::work_per_call() + members_work(calls_per_member()); }

void ResamplingEnsemble::bad_state(const std::string& what) const {
    throw std::runtime_error("invalid " + std::string(who_) + " state: " + what);
}

// weights is null for an ensemble that keeps no member weights; otherwise that count must match
// too. bad_state throws, so n_classes is looked at only once the counts agree.
void ResamplingEnsemble::check_loaded_counts(const std::size_t* weights) const {
    if (n_models < 0 || models.size() != static_cast<std::size_t>(n_models) ||
        (weights != nullptr && *weights != models.size()))
        bad_state(weights != nullptr ? "member and weight counts differ from n_models"
                                     : "member count differs from n_models");
    if (n_classes < 0 || n_classes > kMaxClasses) bad_state("n_classes out of range");
}

void ResamplingEnsemble::check_loaded_members() const {
    if (kind_ == Kind::renewing) {
        check_watched_loaded(models, drift_detectors, base_model.get(), base_drift.get(), who_);
    } else if (!neighbours_agree(models)) {
        bad_state("a missing member or members whose input dimensions disagree");
    }
}

}  // namespace ko::ensembles
