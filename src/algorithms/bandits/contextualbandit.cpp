#include "algorithms/bandits/contextualbandit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algorithms/bandits/bandit.hpp"

// The registry of contextual bandit classes is the catalogue's (src/catalogue).

std::string ContextualBandit::size_problem(int32_t arms, int32_t features) {
    if (arms < 0 || features < 0) return "a contextual bandit needs non-negative arm and feature counts";
    const int64_t d = int64_t{arms} + features;
    const std::string counts = "a contextual bandit of " + std::to_string(arms) + " arms over " +
                               std::to_string(features) + " features";
    if (d > kMaxDimension)
        return counts + " has contexts of " + std::to_string(d) + " values, more than " +
               std::to_string(kMaxDimension);
    if (int64_t{arms} * d * d > kMaxWorkPerChoice)
        return counts + " needs " + std::to_string(int64_t{arms} * d * d) +
               " operations per choice (arms x values^2), more than " + std::to_string(kMaxWorkPerChoice);
    return {};
}

ContextualBandit::ContextualBandit(float a, int32_t arms, int32_t features)
    : n_arms(arms), n_features(features), alpha(a) {
    if (const std::string problem = size_problem(arms, features); !problem.empty())
        throw std::invalid_argument(problem);
    const int64_t d = dimension();
    A_inv = Eigen::MatrixXf::Identity(d, d);
    b = Eigen::VectorXf::Zero(d);
}

void ContextualBandit::require_context(const std::vector<float>& context) const {
    if (static_cast<int64_t>(context.size()) != dimension() || A_inv.rows() != dimension() ||
        A_inv.cols() != dimension() || b.size() != dimension())
        throw std::invalid_argument("a context has " + std::to_string(context.size()) +
                                    " values, the contextual bandit expects " + std::to_string(dimension()));
}

void ContextualBandit::require_contexts(const std::vector<std::vector<float>>& contexts) const {
    if (static_cast<int64_t>(contexts.size()) < n_arms)
        throw std::invalid_argument("the contextual bandit needs one context per arm");
    for (int32_t i = 0; i < n_arms; ++i) require_context(contexts[static_cast<std::size_t>(i)]);
}

// The steps below work in double precision on the float matrices and on
// contexts whose values are clipped to +-kMaxContextValue (see there), so
// that nothing overflows on the way. What is stored stays finite for every
// finite context and reward: A_inv changes by less than 1 in each entry per
// update (below), and b saturates at the float's limit.

Eigen::VectorXd ContextualBandit::learnable(const std::vector<float>& context) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(context.size()));
    for (std::size_t k = 0; k < context.size(); ++k)
        x[static_cast<Eigen::Index>(k)] =
            std::clamp(static_cast<double>(context[k]), -kMaxContextValue, kMaxContextValue);
    return x;
}

Eigen::VectorXd ContextualBandit::times_inverse(const Eigen::VectorXd& x) const {
    Eigen::VectorXd v = Eigen::VectorXd::Zero(A_inv.rows());
    // Column by column: a context is mostly zeros (its block of arms).
    for (Eigen::Index k = 0; k < x.size(); ++k)
        if (x[k] != 0.0) v.noalias() += A_inv.col(k).cast<double>() * x[k];
    return v;
}

ContextualBandit::Estimate ContextualBandit::estimate(const std::vector<float>& context) const {
    const Eigen::VectorXd x = learnable(context);
    const Eigen::VectorXd v = times_inverse(x);
    // x . A_inv x is never negative for the true inverse; rounding may make it so.
    return {b.cast<double>().dot(v), std::max(0.0, x.dot(v))};
}

namespace {

// The first arm of greatest score (a NaN score never wins); 0 without arms.
template <class Score>
int32_t first_best(int32_t n_arms, Score score) {
    int32_t best = 0;
    double best_score = 0.0;
    for (int32_t i = 0; i < n_arms; ++i) {
        const double s = score(i);
        if (i == 0 || s > best_score) {
            best = i;
            best_score = s;
        }
    }
    return best;
}

float saturated(double x) {
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(x, -largest, largest));
}

}  // namespace

int32_t ContextualBandit::chooseBest(const std::vector<std::vector<float>>& contexts) {
    require_contexts(contexts);
    return first_best(n_arms, [&](int32_t i) { return estimate(contexts[static_cast<std::size_t>(i)]).mean; });
}

void ContextualBandit::update(int32_t, const std::vector<float>& context, float reward) {
    require_context(context);
    if (!std::isfinite(reward))
        throw std::invalid_argument("a contextual bandit cannot learn a reward that is not a number");
    for (const float value : context)
        if (!std::isfinite(value))
            throw std::invalid_argument("a contextual bandit cannot learn a context holding a NaN or infinite value");
    const Eigen::VectorXd x = learnable(context);
    const Eigen::VectorXd v = times_inverse(x);
    // q = x . A_inv x + 1. For the true inverse (eigenvalues in (0, 1]) it is at
    // least 1 + v . v; holding it there when rounding says otherwise keeps each
    // entry's correction v_j v_k / q below 1 in size.
    const double q = std::max(x.dot(v), v.squaredNorm()) + 1.0;
    for (Eigen::Index k = 0; k < A_inv.cols(); ++k) {
        if (v[k] == 0.0) continue;
        A_inv.col(k) = (A_inv.col(k).cast<double>() - v * (v[k] / q)).cast<float>();
    }
    for (Eigen::Index j = 0; j < b.size(); ++j)
        b[j] = saturated(static_cast<double>(b[j]) + static_cast<double>(reward) * x[j]);
}

bool ContextualBandit::same_members(const ContextualBandit& o) const {
    return n_arms == o.n_arms && n_features == o.n_features && alpha == o.alpha && A_inv.rows() == o.A_inv.rows() &&
           A_inv.cols() == o.A_inv.cols() && b.size() == o.b.size() && (A_inv.array() == o.A_inv.array()).all() &&
           (b.array() == o.b.array()).all();
}

bool ContextualBandit::operator==(const ContextualBandit& other) const {
    return get_struct_pack_id() == other.get_struct_pack_id() && same_members(other);
}

void ContextualBandit::check_loaded() const {
    if (n_arms < 0 || n_features < 0) throw std::runtime_error("a contextual bandit with a negative count");
    const int64_t d = dimension();
    if (A_inv.rows() != d || A_inv.cols() != d || b.size() != d)
        throw std::runtime_error("a contextual bandit whose matrices do not have its arms and features");
}

std::unique_ptr<ContextualBandit> ContextualBandit::deserialize(const std::string& buffer) {
    return ko::persist::load<ContextualBandit>(buffer);
}

int32_t LinUCB::chooseAction(const std::vector<std::vector<float>>& contexts) {
    require_contexts(contexts);
    return first_best(n_arms, [&](int32_t i) {
        const Estimate e = estimate(contexts[static_cast<std::size_t>(i)]);
        return static_cast<double>(alpha) * std::sqrt(e.spread) + e.mean;
    });
}

int32_t LinTS::chooseAction(const std::vector<std::vector<float>>& contexts) {
    require_contexts(contexts);
    ko::bandits::NormalDraws draws;
    return first_best(n_arms, [&](int32_t i) {
        const Estimate e = estimate(contexts[static_cast<std::size_t>(i)]);
        const double spread = static_cast<double>(alpha) * static_cast<double>(alpha) * e.spread;
        const double z = draws.next();
        return spread > 0.0 ? e.mean + spread * z : e.mean;
    });
}
