#include "algorithms/ensembles/adaboost.hpp"

#include <cmath>
#include <stdexcept>
#include <typeinfo>
#include <utility>

using namespace ko::ensembles;

namespace {

// One boosting pass over the members; true when a detector reported a drift
// with a rising error.
bool boost(const input_data& record, std::vector<std::unique_ptr<Model>>& models, std::vector<float>& wrong_weight,
           std::vector<float>& correct_weight, Engine& engine,
           std::vector<std::unique_ptr<BaseDrift>>* detectors) {
    const std::optional<int32_t> truth = label_class(record.label);
    bool change = false;
    float lambda = 1.0f;
    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& member = *models[i];
        const int k = poisson(engine, static_cast<double>(lambda));
        for (int n = 0; n < k; ++n) member.learn_prechecked(record);
        output::Output out;
        member.predict_prechecked(record, out);
        const int32_t predicted = out.predicted_class();
        if (truth && *truth == predicted) {
            correct_weight[i] += lambda;
            lambda = lambda * (wrong_weight[i] + correct_weight[i]) / (2.0f * correct_weight[i]);
        } else {
            wrong_weight[i] += lambda;
            lambda = lambda * (correct_weight[i] + wrong_weight[i]) / (2.0f * wrong_weight[i]);
        }
        if (detectors != nullptr) {
            BaseDrift& detector = *(*detectors)[i];
            const float old = detector.estimation();
            detector.update(static_cast<float>(predicted) == record.label ? 0.0f : 1.0f);
            if (detector.drift_detected() && detector.estimation() > old) change = true;
        }
    }
    return change;
}

std::vector<float> weighted_vote(const input_data& record, const std::vector<std::unique_ptr<Model>>& models,
                                 const std::vector<float>& wrong_weight, const std::vector<float>& correct_weight,
                                 int32_t n_classes) {
    std::vector<float> v(static_cast<std::size_t>(std::max(n_classes, 0)), 0.0f);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const float weight = boosting_weight(wrong_weight[i], correct_weight[i]);
        output::Output out;
        models[i]->predict_prechecked(record, out);
        for (std::size_t j = 0; j < v.size(); ++j) v[j] += weight * probability_or_zero(out, static_cast<int>(j));
    }
    float s = 0.0f;
    for (float x : v) s += x;
    if (s != 0.0f && std::isfinite(s))
        for (float& x : v) x /= s;
    else
        std::fill(v.begin(), v.end(), 0.0f);
    return v;
}

void check_members(const std::vector<std::unique_ptr<Model>>& models, const Model* fallback, const record_shape& shape,
                   bool learning) {
    for (const auto& m : models) m->check_record_shape(shape, learning);
    if (models.empty() && fallback != nullptr) fallback->check_record_shape(shape, learning);
}

void check_sizes(int32_t n_models, std::size_t models, std::size_t wrong, std::size_t correct, int32_t n_classes,
                 const std::vector<float>& wrong_weight, const std::vector<float>& correct_weight, const char* who) {
    const std::string name(who);
    if (n_models < 0 || models != static_cast<std::size_t>(n_models) || wrong != models || correct != models)
        throw std::runtime_error("invalid " + name + " state: member and weight counts differ from n_models");
    if (n_classes < 0 || n_classes > kMaxClasses)
        throw std::runtime_error("invalid " + name + " state: n_classes out of range");
    for (std::size_t i = 0; i < wrong; ++i)
        if (!(wrong_weight[i] >= 0.0f) || !(correct_weight[i] >= 0.0f))
            throw std::runtime_error("invalid " + name + " state: a negative or NaN weight sum");
}

}  // namespace

namespace ko::ensembles {

float boosting_weight(float wrong, float correct) {
    const float num = static_cast<float>(static_cast<double>(wrong) + 1e-16);
    const float sum = wrong + correct;
    const float eps = static_cast<float>(static_cast<double>(num) / (static_cast<double>(sum) + 1e-16));
    if (std::fabs(static_cast<double>(eps)) < 1e-16 || eps > 0.5f) return 1.0f;
    const float r = (1.0f - eps) / eps;
    if (std::fabs(static_cast<double>(r)) < 1e-16) return 0.0f;
    return std::log(r);
}

}  // namespace ko::ensembles

// ---- AdaBoostClassifier ---------------------------------------------------------------

AdaBoostClassifier::AdaBoostClassifier(int32_t n_models_, std::unique_ptr<Model> base, int32_t n_classes_,
                                       int32_t seed_)
    : n_models(n_models_), n_classes(n_classes_), seed(seed_) {
    require_member_count(n_models, "AdaBoostClassifier");
    if (!base) throw std::invalid_argument("AdaBoostClassifier needs a base model");
    require_class_count(n_classes, "AdaBoostClassifier");
    base_drift = default_detector();
    base_model.reset(base->clone());
    wrong_weight.assign(static_cast<std::size_t>(n_models), 0.0f);
    correct_weight.assign(static_cast<std::size_t>(n_models), 0.0f);
    fill_watched(models, drift_detectors, *base, *base_drift, n_models);
    engine = seeded_engine(seed);
}

AdaBoostClassifier::AdaBoostClassifier(const AdaBoostClassifier& other)
    : Model(),
      n_models(other.n_models),
      models(clone_all(other.models)),
      drift_detectors(clone_all(other.drift_detectors)),
      base_drift(other.base_drift ? other.base_drift->clone() : nullptr),
      base_model(other.base_model ? other.base_model->clone() : nullptr),
      n_classes(other.n_classes),
      wrong_weight(other.wrong_weight),
      correct_weight(other.correct_weight),
      seed(other.seed),
      engine(other.engine) {}

void AdaBoostClassifier::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void AdaBoostClassifier::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

void AdaBoostClassifier::learn_prechecked(const input_data& record) {
    if (models.empty()) return;
    if (!boost(record, models, wrong_weight, correct_weight, engine, &drift_detectors)) return;
    const std::size_t j = renew_most_alarmed(models, drift_detectors, *base_model, *base_drift);
    correct_weight[j] = 0.0f;
    wrong_weight[j] = 0.0f;
}

std::vector<float> AdaBoostClassifier::predict_one_proba(const input_data& record) const {
    return weighted_vote(record, models, wrong_weight, correct_weight, n_classes);
}

void AdaBoostClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_probabilities(predict_one_proba(record), result);
}

std::string AdaBoostClassifier::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void AdaBoostClassifier::serialize_hooks() {
    serialize_hooks_of(models, &drift_detectors, base_model.get(), base_drift.get());
}

void AdaBoostClassifier::deserialize_hooks() {
    deserialize_hooks_of(models, &drift_detectors, base_model.get(), base_drift.get());
}

dimensions AdaBoostClassifier::get_dimensions() const { return base_model ? base_model->get_dimensions() : dims; }

bool AdaBoostClassifier::operator==(const Model& other) const {
    if (typeid(other) != typeid(AdaBoostClassifier)) return false;
    const auto& o = static_cast<const AdaBoostClassifier&>(other);
    return n_models == o.n_models && n_classes == o.n_classes && wrong_weight == o.wrong_weight &&
           correct_weight == o.correct_weight && seed == o.seed && same_model(base_model.get(), o.base_model.get()) &&
           same_detector(base_drift.get(), o.base_drift.get()) && same_models(models, o.models) &&
           same_detectors(drift_detectors, o.drift_detectors);
}

void AdaBoostClassifier::check_record_shape(const record_shape& shape, bool learning) const {
    if (!base_model) throw std::runtime_error("AdaBoostClassifier has no base model");
    check_members(models, base_model.get(), shape, learning);
}

void AdaBoostClassifier::persist_loaded() const {
    check_sizes(n_models, models.size(), wrong_weight.size(), correct_weight.size(), n_classes, wrong_weight,
                correct_weight, "AdaBoostClassifier");
    check_watched_loaded(models, drift_detectors, base_model.get(), base_drift.get(), "AdaBoostClassifier");
}

// ---- HeteroAdaBoostClassifier -------------------------------------------------------

HeteroAdaBoostClassifier::HeteroAdaBoostClassifier(std::vector<std::unique_ptr<Model>> children, int32_t n_classes_,
                                                   int32_t seed_)
    : n_models(static_cast<int32_t>(children.size())), models(std::move(children)), n_classes(n_classes_), seed(seed_) {
    if (models.empty()) throw std::invalid_argument("HeteroAdaBoostClassifier needs at least one child");
    require_class_count(n_classes, "HeteroAdaBoostClassifier");
    require_neighbours_agree(models);
    wrong_weight.assign(models.size(), 0.0f);
    correct_weight.assign(models.size(), 0.0f);
    engine = seeded_engine(seed);
}

HeteroAdaBoostClassifier::HeteroAdaBoostClassifier(const HeteroAdaBoostClassifier& other)
    : Model(),
      n_models(other.n_models),
      models(clone_all(other.models)),
      n_classes(other.n_classes),
      wrong_weight(other.wrong_weight),
      correct_weight(other.correct_weight),
      seed(other.seed),
      engine(other.engine) {}

void HeteroAdaBoostClassifier::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void HeteroAdaBoostClassifier::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

void HeteroAdaBoostClassifier::learn_prechecked(const input_data& record) {
    boost(record, models, wrong_weight, correct_weight, engine, nullptr);
}

std::vector<float> HeteroAdaBoostClassifier::predict_one_proba(const input_data& record) const {
    return weighted_vote(record, models, wrong_weight, correct_weight, n_classes);
}

void HeteroAdaBoostClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    write_probabilities(predict_one_proba(record), result);
}

std::string HeteroAdaBoostClassifier::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void HeteroAdaBoostClassifier::serialize_hooks() { serialize_hooks_of(models); }

void HeteroAdaBoostClassifier::deserialize_hooks() { deserialize_hooks_of(models); }

dimensions HeteroAdaBoostClassifier::get_dimensions() const { return front_dimensions(models, dims); }

bool HeteroAdaBoostClassifier::operator==(const Model& other) const {
    if (typeid(other) != typeid(HeteroAdaBoostClassifier)) return false;
    const auto& o = static_cast<const HeteroAdaBoostClassifier&>(other);
    return n_models == o.n_models && n_classes == o.n_classes && wrong_weight == o.wrong_weight &&
           correct_weight == o.correct_weight && seed == o.seed && same_models(models, o.models);
}

void HeteroAdaBoostClassifier::check_record_shape(const record_shape& shape, bool learning) const {
    if (models.empty()) {
        Model::check_record_shape(shape, learning);
        return;
    }
    check_members(models, nullptr, shape, learning);
}

void HeteroAdaBoostClassifier::persist_loaded() const {
    check_sizes(n_models, models.size(), wrong_weight.size(), correct_weight.size(), n_classes, wrong_weight,
                correct_weight, "HeteroAdaBoostClassifier");
    if (!neighbours_agree(models))
        throw std::runtime_error("invalid HeteroAdaBoostClassifier state: a missing member or members whose input "
                                 "dimensions disagree");
}
