#include "algorithms/bandits/contextualbandit.hpp"

#include <cmath>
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

Eigen::Map<const Eigen::VectorXf> ContextualBandit::as_vector(const std::vector<float>& x) {
    return {x.data(), static_cast<Eigen::Index>(x.size())};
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

int32_t ContextualBandit::chooseBest(const std::vector<std::vector<float>>& contexts) {
    require_contexts(contexts);
    int32_t best = 0;
    float best_score = 0.0f;
    for (int32_t i = 0; i < n_arms; ++i) {
        const Eigen::VectorXf v = A_inv * as_vector(contexts[static_cast<std::size_t>(i)]);
        const float score = b.dot(v);
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

void ContextualBandit::update(int32_t, const std::vector<float>& context, float reward) {
    require_context(context);
    const auto x = as_vector(context);
    b += reward * x;
    const Eigen::VectorXf v = A_inv * x;
    const float q = x.dot(v) + 1.0f;
    A_inv.noalias() -= (v * v.transpose()) / q;
}

bool ContextualBandit::same_members(const ContextualBandit& o) const {
    return n_arms == o.n_arms && n_features == o.n_features && alpha == o.alpha && A_inv.rows() == o.A_inv.rows() &&
           A_inv.cols() == o.A_inv.cols() && b.size() == o.b.size() && (A_inv.array() == o.A_inv.array()).all() &&
           (b.array() == o.b.array()).all();
}

bool ContextualBandit::operator==(const ContextualBandit& other) const {
    return get_struct_pack_id() == other.get_struct_pack_id() && same_members(other);
}

std::string ContextualBandit::serialize() const { return ko::persist::to_bytes<ContextualBandit>(*this); }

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
    int32_t best = 0;
    float best_score = 0.0f;
    for (int32_t i = 0; i < n_arms; ++i) {
        const auto x = as_vector(contexts[static_cast<std::size_t>(i)]);
        const Eigen::VectorXf v = A_inv * x;
        const float score = alpha * std::sqrt(x.dot(v)) + b.dot(v);
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

int32_t LinTS::chooseAction(const std::vector<std::vector<float>>& contexts) {
    require_contexts(contexts);
    ko::bandits::NormalDraws draws;
    int32_t best = 0;
    float best_sample = 0.0f;
    for (int32_t i = 0; i < n_arms; ++i) {
        const auto x = as_vector(contexts[static_cast<std::size_t>(i)]);
        const Eigen::VectorXf v = A_inv * x;
        const float mean = b.dot(v);
        const float spread = alpha * alpha * x.dot(v);
        const float z = draws.next();
        const float sample = spread > 0.0f ? mean + spread * z : mean;
        if (i == 0 || sample > best_sample) {
            best = i;
            best_sample = sample;
        }
    }
    return best;
}
