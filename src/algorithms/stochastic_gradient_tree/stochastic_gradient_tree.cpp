/*
 * Supplies the two losses that the shared tree code is instantiated with: log loss on a sigmoid
 * for two classes, and squared error for regression. The tree calls target once per learned
 * record, then the derivatives at the leaf, and the output methods turn a node's raw prediction
 * into a result.
 */
#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "sgt_base_impl.hpp"

template class SGTBase<SGTClassifier>;
template class SGTBase<SGTRegressor>;

namespace {

std::string label_text(float label) {
    std::ostringstream out;
    out << label;
    return out.str();
}

// sigmoid(raw): the exponential in single precision, the rest in double.
float sigmoid(float raw) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-raw)))); }

}  // namespace

// ---- classifier -------------------------------------------------------------------------

SGTClassifier::~SGTClassifier() { ko::persist::dismantle(*this); }

// Written as a negated range so that NaN is refused too.
void SGTClassifier::check_label(float label) const {
    // Class indices by truncation toward zero: 0 or 1.
    if (!(label > -1.0f && label < 2.0f))
        throw std::invalid_argument("class label " + label_text(label) + " is outside [0, 2)");
}

// The accepted range maps to two classes: -0.5 becomes 0 and 1.9 becomes 1.
float SGTClassifier::target(float label) { return std::trunc(label); }

// At raw 0 and label 1, p is 0.5, so the gradient is -0.5 and the hessian 0.25.
GradHess SGTClassifier::loss_compute_derivatives(float y_true, float raw) const {
    const float p = sigmoid(raw);
    return {p - y_true, static_cast<float>((1.0 - static_cast<double>(p)) * static_cast<double>(p))};
}

float SGTClassifier::loss_transfer(float raw) const { return sigmoid(raw); }

// The score is the probability of class 1, while the list holds class 0 first.
void SGTClassifier::get_probabilities(output::Output& output) const {
    const float p = loss_transfer(prediction);
    const float q = 1.0f - p;
    output.set_score(p);
    auto* probabilities = output.mutable_class_probabilities();
    probabilities->Clear();
    probabilities->Add(q);
    probabilities->Add(p);
    // Ties go to class 0.
    output.set_predicted_class(p > q ? 1 : 0);
}

// ---- regressor --------------------------------------------------------------------------

SGTRegressor::~SGTRegressor() { ko::persist::dismantle(*this); }

void SGTRegressor::check_label(float label) const {
    if (!std::isfinite(label)) throw std::invalid_argument("the label must be a finite number");
    refuse_large_label(label, kMaxSquaredLabel, "SGTRegressor");
}

// With a constant hessian of 1 and lambda 0, a step is the mean residual.
GradHess SGTRegressor::loss_compute_derivatives(float y_true, float raw) const { return {raw - y_true, 1.0f}; }

float SGTRegressor::loss_transfer(float raw) const { return raw; }

void SGTRegressor::write_output(output::Output& output) const { output.set_score(loss_transfer(prediction)); }
