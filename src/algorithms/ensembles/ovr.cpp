/*
 * Splits a multi-class problem into one yes-or-no model per class. Learning clones the base model
 * when a class first appears, then shows the record to each class model with the label rewritten
 * to 1 for its own class and 0 for the others. Prediction gathers each model's probability of
 * output 1, gives classes without a model an even share and scales the results to sum to one. The
 * base model serves as the template and is not trained here.
 */
#include "algorithms/ensembles/ovr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "algorithms/composites/member_walk.hpp"

using namespace ko::ensembles;

OVR::OVR(int32_t n_classes_, std::unique_ptr<Model> base) : base_model(std::move(base)), n_classes(n_classes_) {
    if (!base_model) throw std::invalid_argument("OVR needs a base model");
    require_class_count(n_classes, "OVR");
}

// A label outside [0, n_classes) is taken, as any label is: it teaches every
// class model a negative example. It gets no model of its own, since such a
// model would take no part in predictions; so the class models stay at most
// n_classes, whatever labels arrive, and count against the model budget.
void OVR::learn_prechecked(const input_data& record) {
    require_class_label(record.label, "OVR");
    const int32_t c = *label_class(record.label);
    input_data copy = record;
    lend_to_members(copy);
    // The clone is made before the walk below, so the walk's size and work include it and the new
    // model learns this record as its first, positive example.
    if (modelled_class(c) && !classifiers.contains(c)) classifiers.emplace(c, base_model->clone());
    ko::MemberWalk walk(static_cast<double>(classifiers.size()), class_models_work());
    for (auto& [k, m] : classifiers) {
        copy.label = k == c ? 1.0f : 0.0f;
        walk.learn(*m, copy);
    }
}

double OVR::class_models_work() const {
    return base_model ? static_cast<double>(classifiers.size()) * base_model->work_per_call() : 0.0;
}

double OVR::work_per_call() const {
    // Once it has seen every class, a record reaches each class model once.
    return Model::work_per_call() +
           (base_model ? static_cast<double>(std::max(n_classes, 0)) * base_model->work_per_call() : 0.0);
}

bool OVR::modelled_class(int32_t c) const { return c >= 0 && c < n_classes; }

void OVR::predict_prechecked(const input_data& record, output::Output& result) {
    if (n_classes <= 0) throw std::invalid_argument("OVR with n_classes 0 has no class to predict");
    const float share = static_cast<float>(1.0 / n_classes);
    std::vector<float> p(static_cast<std::size_t>(n_classes), share);
    float s = 0.0f;
    int32_t modelled = 0;
    ko::MemberWalk walk(static_cast<double>(classifiers.size()), class_models_work(),
                        ko::MemberWalk::Looks::long_walk_only);
    for (const auto& [k, m] : classifiers) {
        // k indexes p directly, so a key outside [0, n_classes) has to be passed over.
        if (k < 0 || k >= n_classes) continue;
        output::Output out;
        walk.predict_classes(*m, record, out);
        p[static_cast<std::size_t>(k)] = probability_or_zero(out, 1);
        s += p[static_cast<std::size_t>(k)];
        ++modelled;
    }
    // Classes without a model count with their even share. With 4 classes and one model answering
    // 0.8, the total is 0.8 + 3 * 0.25 = 1.55, so that class ends near 0.52 and the others near
    // 0.16 each.
    const float total = static_cast<float>(static_cast<double>(s) + (n_classes - modelled) * (1.0 / n_classes));
    // When each class has a model and they all answer 0, the total is 0; p is then left as zeros
    // instead of being divided by it.
    if (!(std::fabs(static_cast<double>(total)) < 1e-6))
        for (float& x : p) x /= total;
    result.set_score(p.back());
    write_probabilities(p, result);
}

dimensions OVR::get_dimensions() const { return base_model ? base_model->get_dimensions() : dims; }

void OVR::check_record_shape(const record_shape& shape, bool learning) const {
    if (!base_model) throw std::runtime_error("OVR has no base model");
    if (!learning) {
        // Before the first class model exists, the base model stands in for the check.
        if (classifiers.empty()) base_model->check_record_shape(shape, false);
        for (const auto& [k, m] : classifiers) m->check_record_shape(shape, false);
        return;
    }
    require_class_label(shape.label, "OVR");
    const int32_t c = *label_class(shape.label);
    record_shape seen = shape;
    // Mirrors learn_prechecked: an unseen class would get a clone whose first label is 1, so the
    // base model is asked about exactly that record.
    if (modelled_class(c) && !classifiers.contains(c)) {
        seen.label = 1.0f;
        base_model->check_record_shape(seen, true);
    }
    for (const auto& [k, m] : classifiers) {
        seen.label = k == c ? 1.0f : 0.0f;
        m->check_record_shape(seen, true);
    }
}

void OVR::persist_loaded() const {
    if (!base_model) throw std::runtime_error("invalid OVR state: no base model");
    if (n_classes < 0 || n_classes > kMaxClasses) throw std::runtime_error("invalid OVR state: n_classes out of range");
    for (const auto& [k, m] : classifiers)
        if (!m) throw std::runtime_error("invalid OVR state: a missing class model");
}
