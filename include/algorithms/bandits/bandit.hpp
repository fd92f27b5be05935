#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/persist/equal.hpp"
#include "common/persist/persist.hpp"
#include "common/persist/persisted.hpp"

namespace ko::bandits {

// Per-arm values kept in double precision beside the float list that is
// stored: sums and means of rewards over a long stream, where one far-out
// reward would otherwise leave no room in a float for the small differences
// that rank the arms. An entry is used while it rounds to the stored float
// (after a load or an arm added, the float is taken as it is). Saving drops
// them, so that the bandit saved and the one loaded from its bytes go on
// alike.
class PreciseValues {
public:
    double get(const std::vector<float>& stored, std::size_t i) const;
    // Entry i becomes `value`, and the stored float its rounding.
    void set(std::vector<float>& stored, std::size_t i, double value);
    // The first of equal maxima, in double precision (a NaN never wins); 0
    // for fewer than two entries.
    int32_t first_argmax(const std::vector<float>& stored) const;

private:
    std::vector<double> exact_;
};

}  // namespace ko::bandits

// Chooses one of n arms and learns from one reward per arm. Arms are numbered
// 0 to n_arms - 1; `values` and `counts` hold one entry per arm (what a value
// means is the derived class's).
class Bandit {
public:
    Bandit() = default;
    // std::length_error for a negative count.
    explicit Bandit(int32_t n_arms);
    virtual ~Bandit() = default;

    // The arm to play now.
    virtual int32_t chooseAction() = 0;
    // The arm judged best so far.
    virtual int32_t chooseBest() = 0;
    // One reward for one arm; std::out_of_range for an arm outside the bandit.
    virtual void update(int32_t arm, float reward) = 0;
    // One more arm at the end, with value 0 and count 0.
    virtual void add_arm();
    // Default: serialise, then load the bytes as a new bandit.
    virtual std::unique_ptr<Bandit> clone() const;
    // False across classes.
    virtual bool operator==(const Bandit& other) const = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    // Drops precise_values (see PreciseValues).
    virtual void serialize_hooks();
    virtual std::string serialize() = 0;
    virtual void deserialize_hooks();

    KO_PERSIST_BASE(Bandit);

    // A new bandit of the class recorded in `buffer`, after its
    // deserialize_hooks(). Throws ko::persist::load_error on a bad buffer.
    static std::unique_ptr<Bandit> deserialize(const std::string& buffer);

    int32_t n_arms = 0;
    std::vector<float> values;
    std::vector<int32_t> counts;
    // `values` in double precision; not stored.
    ko::bandits::PreciseValues precise_values;

protected:
    // Refuses (std::runtime_error) a loaded state whose per-arm lists do not
    // hold n_arms entries.
    void check_loaded_sizes() const;
    void require_arm(int32_t arm) const;
};

namespace ko {

// A bandit's copy, bytes and equality, derived from its member list (see
// Persisted in common/model.hpp).
template <class Derived, class Base>
class Persisted<Derived, Base, Bandit> : public Base {
public:
    using Base::Base;

    std::unique_ptr<Bandit> clone() const override { return std::make_unique<Derived>(static_cast<const Derived&>(*this)); }
    std::string serialize() override {
        this->persist_hooks(ko::persist::hook_step::saving);
        return ko::persist::to_bytes(static_cast<const Derived&>(*this));
    }
    bool operator==(const Bandit& other) const override {
        return ko::persist::same_stored_state(static_cast<const Derived&>(*this), other);
    }
};

}  // namespace ko

// The first of equal maxima of `v` (a later entry wins only when strictly
// greater); 0 for fewer than two entries.
int32_t first_argmax(const std::vector<float>& v);

// Epsilon-greedy: `values` are running mean rewards (in double precision); explores with
// probability `eps`, which every update lowers.
class EpsGreedy : public ko::Persisted<EpsGreedy, Bandit> {
public:
    EpsGreedy() = default;
    EpsGreedy(float eps, int32_t n_arms);

    int32_t chooseAction() override;
    int32_t chooseBest() override;
    void update(int32_t arm, float reward) override;

    KO_PERSIST_CLASS(EpsGreedy, &EpsGreedy::n_arms, &EpsGreedy::values, &EpsGreedy::counts, &EpsGreedy::eps);
    void persist_loaded() const { check_loaded_sizes(); }

    float eps = 0.0f;  // the current exploration probability
};

// Upper confidence bound: `values` are reward sums (in double precision).
class UCB : public ko::Persisted<UCB, Bandit> {
public:
    UCB() = default;
    explicit UCB(int32_t n_arms);

    int32_t chooseAction() override;
    // The arm of greatest reward sum.
    int32_t chooseBest() override;
    void update(int32_t arm, float reward) override;

    KO_PERSIST_CLASS(UCB, &UCB::n_arms, &UCB::values, &UCB::counts, &UCB::total_count);
    void persist_loaded() const { check_loaded_sizes(); }

    int32_t total_count = 0;  // rewards received over all arms
};

// Gaussian Thompson sampling: per arm a running mean and a running sum of
// squared deviations (starting at 1), in double precision; `values` stays 0.
class GaussianTS : public ko::Persisted<GaussianTS, Bandit> {
public:
    GaussianTS() = default;
    explicit GaussianTS(int32_t n_arms);

    // Draws mean + sqrt(m2) * z per arm, z standard normal from a generator
    // that starts afresh on every call: with no update in between, two calls
    // give the same arm. An arm whose m2 is not a positive number draws its
    // mean alone.
    int32_t chooseAction() override;
    // The arm of greatest mean.
    int32_t chooseBest() override;
    void update(int32_t arm, float reward) override;
    void add_arm() override;
    // Also drops precise_means and precise_m2.
    void serialize_hooks() override;

    KO_PERSIST_CLASS(GaussianTS, &GaussianTS::n_arms, &GaussianTS::values, &GaussianTS::counts, &GaussianTS::means,
                     &GaussianTS::m2);
    // Also `means` and `m2` hold n_arms entries.
    void persist_loaded() const;

    std::vector<float> means;
    std::vector<float> m2;
    // `means` and `m2` in double precision; not stored.
    ko::bandits::PreciseValues precise_means;
    ko::bandits::PreciseValues precise_m2;
};

namespace ko::bandits {

// Standard normal draws in single precision by the polar method over the
// minimal-standard generator (state 16807 * state mod 2^31 - 1, first state
// 1); each draw takes a fresh pair and drops the companion value.
class NormalDraws {
public:
    float next();

private:
    float uniform();
    uint64_t state_ = 1;
};

}  // namespace ko::bandits
