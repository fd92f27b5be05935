#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/persist/eigen.hpp"
#include "common/persist/persist.hpp"
#include "common/persist/persisted.hpp"

// Chooses one of n arms given one context per arm, with one linear model
// shared by all arms: an arm is known by its context only. A context has
// d = n_arms + n_features entries. `A_inv` is the inverse of I + sum x x^T over
// every context given to update(), kept by rank-one (Sherman-Morrison)
// corrections; `b` is sum reward * x.
//
// Each matrix is stored as a string holding one matrix record image (see
// common/persist/eigen.hpp); a load checks their sizes against d.
class ContextualBandit {
public:
    // A matrix as stored: entries column after column.
    using EigenMatrixSerialization = ko::persist::EigenMatrixRecord;

    // Limits on the size, checked before the matrix is made. A_inv holds d x d
    // floats (64 MiB at d = 4096), and each arm's score or update costs about
    // d^2 operations, so a record costs about n_arms * d^2 for one choice.
    // Real contexts have tens to hundreds of values and a few arms.
    static constexpr int64_t kMaxDimension = 4096;
    static constexpr int64_t kMaxWorkPerChoice = int64_t{1} << 28;

    // The largest context value in size that the bandit learns as it is; a
    // larger one counts as this one (2^32). The first context holding a value
    // X in a new direction makes the rank-one correction cancel the inverse's
    // entries along it to about X^-2, within a rounding error of some 1e-16 of
    // what they were, and X multiplies that error into every later estimate:
    // at 2^32 it stays below 1e-6 of a reward, while beyond 1e16 it would
    // outweigh the rewards themselves and leave the choices to chance.
    static constexpr double kMaxContextValue = 4294967296.0;

    // What is wrong with a bandit of these counts: a negative count, a d above
    // kMaxDimension or n_arms * d^2 above kMaxWorkPerChoice; empty when
    // nothing is.
    static std::string size_problem(int32_t n_arms, int32_t n_features);

    ContextualBandit() = default;
    // std::invalid_argument (size_problem's text) for counts it refuses.
    ContextualBandit(float alpha, int32_t n_arms, int32_t n_features);
    virtual ~ContextualBandit() = default;

    // The arm to play now. Contexts: at least n_arms, each of d entries
    // (std::invalid_argument otherwise); 0 with no arms.
    virtual int32_t chooseAction(const std::vector<std::vector<float>>& contexts) = 0;
    // The arm of greatest estimated reward b . A_inv x, the first of equal ones.
    virtual int32_t chooseBest(const std::vector<std::vector<float>>& contexts);
    // Learns one reward in one context; `arm` is not used. Refuses
    // (std::invalid_argument), before any change, a NaN or infinite reward or
    // context value. Every finite context and reward keeps A_inv and b finite:
    // the steps run in double precision over the context clipped to
    // +-kMaxContextValue, and b saturates at the float's limit.
    virtual void update(int32_t arm, const std::vector<float>& context, float reward);
    virtual std::unique_ptr<ContextualBandit> clone() const = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    // Same class and same members.
    bool operator==(const ContextualBandit& other) const;
    // Same members, whatever the classes.
    bool same_members(const ContextualBandit& other) const;

    // The whole state.
    virtual std::string serialize() const = 0;

    KO_PERSIST_BASE(ContextualBandit);
    static std::unique_ptr<ContextualBandit> deserialize(const std::string& buffer);

    int64_t dimension() const { return int64_t{n_arms} + n_features; }

    int32_t n_arms = 0;
    int32_t n_features = 0;
    float alpha = 0.0f;
    Eigen::MatrixXf A_inv;
    Eigen::VectorXf b;

protected:
    // What the bandit knows of one context x: its estimated reward b . A_inv x
    // and x . A_inv x (not below 0), in double precision.
    struct Estimate {
        double mean = 0.0;
        double spread = 0.0;
    };
    Estimate estimate(const std::vector<float>& context) const;
    // The context as the steps use it: in double precision, each value
    // clipped to +-kMaxContextValue.
    static Eigen::VectorXd learnable(const std::vector<float>& context);
    // A_inv x in double precision.
    Eigen::VectorXd times_inverse(const Eigen::VectorXd& x) const;
    // Refuses too few contexts or one of another length than d.
    void require_contexts(const std::vector<std::vector<float>>& contexts) const;
    void require_context(const std::vector<float>& context) const;
    // Refuses (std::runtime_error) a loaded state with a negative count or
    // matrices that do not have d rows and columns.
    void check_loaded() const;
};

namespace ko {

// A contextual bandit's copy and bytes, derived from its member list (see
// Persisted in common/model.hpp). Its equality is the base's: the matrices'
// shapes are compared before their entries.
template <class Derived, class Base>
class Persisted<Derived, Base, ContextualBandit> : public Base {
public:
    using Base::Base;

    std::unique_ptr<ContextualBandit> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    std::string serialize() const override { return ko::persist::to_bytes(static_cast<const Derived&>(*this)); }
};

}  // namespace ko

// Linear upper confidence bound: alpha * sqrt(x . A_inv x) + b . A_inv x.
class LinUCB : public ko::Persisted<LinUCB, ContextualBandit> {
public:
    LinUCB() = default;
    LinUCB(float alpha, int32_t n_arms, int32_t n_features) : Persisted(alpha, n_arms, n_features) {}
    int32_t chooseAction(const std::vector<std::vector<float>>& contexts) override;

    KO_PERSIST_CLASS(LinUCB, &LinUCB::n_arms, &LinUCB::n_features, &LinUCB::alpha, &LinUCB::A_inv, &LinUCB::b);
    void persist_loaded() const { check_loaded(); }
};

// Linear Thompson sampling: b . A_inv x + alpha^2 (x . A_inv x) z, z standard
// normal from a generator that starts afresh on every call. An arm whose
// spread is not above 0 takes its mean.
class LinTS : public ko::Persisted<LinTS, ContextualBandit> {
public:
    static constexpr std::uint32_t persist_type_tag = 1;

    LinTS() = default;
    LinTS(float alpha, int32_t n_arms, int32_t n_features) : Persisted(alpha, n_arms, n_features) {}
    int32_t chooseAction(const std::vector<std::vector<float>>& contexts) override;

    KO_PERSIST_CLASS(LinTS, &LinTS::n_arms, &LinTS::n_features, &LinTS::alpha, &LinTS::A_inv, &LinTS::b);
    void persist_loaded() const { check_loaded(); }
};
