#include "algorithms/ensembles/lbc.hpp"

#include <cmath>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "common/random.hpp"

using namespace ko::ensembles;

namespace {

// Refuses "bag" with a Poisson mean that is not a positive finite number,
// or one above kMaxBagWeight.
void require_bagging(const std::string& method, float w, const char* who) {
    if (method != "bag") return;
    if (!(std::isfinite(w) && w > 0.0f))
        throw std::invalid_argument(std::string(who) + ": bagging method \"bag\" needs w > 0, got " +
                                    std::to_string(w));
    if (w > kMaxBagWeight)
        throw std::invalid_argument(std::string(who) + ": bagging method \"bag\" needs w of at most " +
                                    std::to_string(static_cast<int>(kMaxBagWeight)) + ", got " + std::to_string(w));
}

int draw_count(const std::string& method, float w, Model& member, const input_data& record, Engine& engine) {
    if (method == "bag") return poisson(engine, static_cast<double>(w));
    if (method == "me") {
        output::Output out;
        member.predict_prechecked(record, out);
        const std::optional<int32_t> truth = label_class(record.label);
        return (!truth || *truth != out.predicted_class()) ? 1 : 0;
    }
    if (method == "wt") return poisson(engine, 1.0) + 1;
    if (method == "half") return ko::c_rand() % 2;
    if (method == "subag") return poisson(engine, 1.0) > 0 ? 1 : 0;
    return 0;
}

std::vector<float> mean_vote(const input_data& record, const std::vector<std::unique_ptr<Model>>& models,
                             int32_t n_classes) {
    std::vector<float> v(static_cast<std::size_t>(std::max(n_classes, 0)), 0.0f);
    if (models.empty()) return v;
    for (const auto& m : models) {
        output::Output out;
        m->predict_prechecked(record, out);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] += probability_or_zero(out, static_cast<int>(j));
    }
    const float n = static_cast<float>(models.size());
    for (float& x : v) x /= n;
    return v;
}

void check_loaded(int32_t n_models, const std::vector<std::unique_ptr<Model>>& models, int32_t n_classes,
                  const std::string& method, float w, const char* who) {
    const std::string name(who);
    if (n_models < 0 || models.size() != static_cast<std::size_t>(n_models))
        throw std::runtime_error("invalid " + name + " state: member count differs from n_models");
    if (n_classes < 0 || n_classes > kMaxClasses)
        throw std::runtime_error("invalid " + name + " state: n_classes out of range");
    if (method == "bag" && !(std::isfinite(w) && w > 0.0f))
        throw std::runtime_error("invalid " + name + " state: \"bag\" with w not above 0");
}

}  // namespace

// ---- LeveragingBaggingClassifier ------------------------------------------------------

LeveragingBaggingClassifier::LeveragingBaggingClassifier(int32_t n_models_, std::unique_ptr<Model> base,
                                                         int32_t n_classes_, float w_, std::string method,
                                                         int32_t seed_, std::unique_ptr<BaseDrift> drift)
    : n_models(n_models_),
      base_drift(drift ? std::move(drift) : default_detector()),
      base_model(std::move(base)),
      n_classes(n_classes_),
      w(w_),
      bagging_method(std::move(method)),
      seed(seed_) {
    require_member_count(n_models, "LeveragingBaggingClassifier");
    if (!base_model) throw std::invalid_argument("LeveragingBaggingClassifier needs a base model");
    require_class_count(n_classes, "LeveragingBaggingClassifier");
    require_bagging(bagging_method, w, "LeveragingBaggingClassifier");
    fill_watched(models, drift_detectors, *base_model, *base_drift, n_models);
    engine = seeded_engine(seed);
}

LeveragingBaggingClassifier::LeveragingBaggingClassifier(const LeveragingBaggingClassifier& other)
    : Model(),
      n_models(other.n_models),
      models(clone_all(other.models)),
      drift_detectors(clone_all(other.drift_detectors)),
      base_drift(other.base_drift ? other.base_drift->clone() : nullptr),
      base_model(other.base_model ? other.base_model->clone() : nullptr),
      n_classes(other.n_classes),
      w(other.w),
      bagging_method(other.bagging_method),
      seed(other.seed),
      engine(other.engine) {}

void LeveragingBaggingClassifier::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void LeveragingBaggingClassifier::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

int LeveragingBaggingClassifier::bagging_fct(const input_data& record, std::size_t i) {
    return draw_count(bagging_method, w, *models.at(i), record, engine);
}

void LeveragingBaggingClassifier::learn_prechecked(const input_data& record) {
    if (models.empty()) return;
    bool change = false;
    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& member = *models[i];
        const int k = bagging_fct(record, i);
        for (int n = 0; n < k; ++n) member.learn_prechecked(record);
        output::Output out;
        member.predict_prechecked(record, out);
        BaseDrift& detector = *drift_detectors[i];
        const float old = detector.estimation();
        detector.update(record.label != static_cast<float>(out.predicted_class()) ? 1.0f : 0.0f);
        if (detector.drift_detected() && detector.estimation() > old) change = true;
    }
    if (change) renew_most_alarmed(models, drift_detectors, *base_model, *base_drift);
}

std::vector<float> LeveragingBaggingClassifier::predict_one_proba(const input_data& record) const {
    return mean_vote(record, models, n_classes);
}

void LeveragingBaggingClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_probabilities(predict_one_proba(record), result);
}

std::string LeveragingBaggingClassifier::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void LeveragingBaggingClassifier::serialize_hooks() {
    serialize_hooks_of(models, &drift_detectors, base_model.get(), base_drift.get());
}

void LeveragingBaggingClassifier::deserialize_hooks() {
    deserialize_hooks_of(models, &drift_detectors, base_model.get(), base_drift.get());
}

dimensions LeveragingBaggingClassifier::get_dimensions() const {
    return base_model ? base_model->get_dimensions() : dims;
}

bool LeveragingBaggingClassifier::operator==(const Model& other) const {
    if (typeid(other) != typeid(LeveragingBaggingClassifier)) return false;
    const auto& o = static_cast<const LeveragingBaggingClassifier&>(other);
    return n_models == o.n_models && n_classes == o.n_classes && w == o.w && bagging_method == o.bagging_method &&
           seed == o.seed && same_model(base_model.get(), o.base_model.get()) &&
           same_detector(base_drift.get(), o.base_drift.get()) && same_models(models, o.models) &&
           same_detectors(drift_detectors, o.drift_detectors);
}

void LeveragingBaggingClassifier::check_record_shape(const record_shape& shape, bool learning) const {
    if (!base_model) throw std::runtime_error("LeveragingBaggingClassifier has no base model");
    for (const auto& m : models) m->check_record_shape(shape, learning);
    if (models.empty()) base_model->check_record_shape(shape, learning);
}

void LeveragingBaggingClassifier::persist_loaded() const {
    check_loaded(n_models, models, n_classes, bagging_method, w, "LeveragingBaggingClassifier");
    check_watched_loaded(models, drift_detectors, base_model.get(), base_drift.get(), "LeveragingBaggingClassifier");
}

// ---- HeteroLeveragingBaggingClassifier -------------------------------------------------

HeteroLeveragingBaggingClassifier::HeteroLeveragingBaggingClassifier(std::vector<std::unique_ptr<Model>> children,
                                                                     int32_t n_classes_, float w_, std::string method,
                                                                     int32_t seed_)
    : n_models(static_cast<int32_t>(children.size())),
      models(std::move(children)),
      n_classes(n_classes_),
      w(w_),
      bagging_method(std::move(method)),
      seed(seed_) {
    if (models.empty()) throw std::invalid_argument("HeteroLeveragingBaggingClassifier needs at least one child");
    require_class_count(n_classes, "HeteroLeveragingBaggingClassifier");
    require_bagging(bagging_method, w, "HeteroLeveragingBaggingClassifier");
    require_neighbours_agree(models);
    engine = seeded_engine(seed);
}

HeteroLeveragingBaggingClassifier::HeteroLeveragingBaggingClassifier(const HeteroLeveragingBaggingClassifier& other)
    : Model(),
      n_models(other.n_models),
      models(clone_all(other.models)),
      n_classes(other.n_classes),
      w(other.w),
      bagging_method(other.bagging_method),
      seed(other.seed),
      engine(other.engine) {}

void HeteroLeveragingBaggingClassifier::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void HeteroLeveragingBaggingClassifier::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

int HeteroLeveragingBaggingClassifier::bagging_fct(const input_data& record, std::size_t i) {
    return draw_count(bagging_method, w, *models.at(i), record, engine);
}

void HeteroLeveragingBaggingClassifier::learn_prechecked(const input_data& record) {
    for (std::size_t i = 0; i < models.size(); ++i) {
        const int k = bagging_fct(record, i);
        for (int n = 0; n < k; ++n) models[i]->learn_prechecked(record);
    }
}

std::vector<float> HeteroLeveragingBaggingClassifier::predict_one_proba(const input_data& record) const {
    return mean_vote(record, models, n_classes);
}

void HeteroLeveragingBaggingClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_probabilities(predict_one_proba(record), result);
}

std::string HeteroLeveragingBaggingClassifier::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void HeteroLeveragingBaggingClassifier::serialize_hooks() { serialize_hooks_of(models); }

void HeteroLeveragingBaggingClassifier::deserialize_hooks() { deserialize_hooks_of(models); }

dimensions HeteroLeveragingBaggingClassifier::get_dimensions() const { return front_dimensions(models, dims); }

bool HeteroLeveragingBaggingClassifier::operator==(const Model& other) const {
    if (typeid(other) != typeid(HeteroLeveragingBaggingClassifier)) return false;
    const auto& o = static_cast<const HeteroLeveragingBaggingClassifier&>(other);
    return n_models == o.n_models && n_classes == o.n_classes && w == o.w && bagging_method == o.bagging_method &&
           seed == o.seed && same_models(models, o.models);
}

void HeteroLeveragingBaggingClassifier::check_record_shape(const record_shape& shape, bool learning) const {
    if (models.empty()) {
        Model::check_record_shape(shape, learning);
        return;
    }
    for (const auto& m : models) m->check_record_shape(shape, learning);
}

void HeteroLeveragingBaggingClassifier::persist_loaded() const {
    check_loaded(n_models, models, n_classes, bagging_method, w, "HeteroLeveragingBaggingClassifier");
    if (!neighbours_agree(models))
        throw std::runtime_error("invalid HeteroLeveragingBaggingClassifier state: a missing member or members "
                                 "whose input dimensions disagree");
}
