#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/persist/equal.hpp"
#include "common/persist/persist.hpp"
#include "common/persist/persisted.hpp"
#include "output.pb.h"

namespace ko::algo::metrics {

// A streaming metric: fed one labelled prediction at a time, read back as one
// number. Model-selection nodes keep one per child and reward the child with it.
class Metric {
public:
    virtual ~Metric() = default;
    // Default: serialise, then load the bytes as a new metric.
    virtual std::unique_ptr<Metric> clone() const;
    // Takes one labelled prediction; `output` is only read.
    virtual void update(float label, const output::Output& output) = 0;
    // False across classes.
    virtual bool operator==(const Metric& other) const = 0;
    virtual float get() = 0;
    virtual std::string serialize() const = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    virtual void deserialize_hooks();

    KO_PERSIST_BASE(Metric);

    // A new metric of the class recorded in `buffer`, after its
    // deserialize_hooks(). Throws ko::persist::load_error on a bad buffer.
    static std::unique_ptr<Metric> deserialize(const std::string& buffer);
};

// The class index a label stands for: the label truncated toward zero. None
// for a NaN label or one outside the 32-bit range, which no class matches.
std::optional<int32_t> class_index(float label);

}  // namespace ko::algo::metrics

namespace ko {

// A metric's copy, bytes and equality, derived from its member list (see
// Persisted in common/model.hpp).
template <class Derived, class Base>
class Persisted<Derived, Base, algo::metrics::Metric> : public Base {
public:
    using Base::Base;

    std::unique_ptr<algo::metrics::Metric> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    std::string serialize() const override { return ko::persist::to_bytes(static_cast<const Derived&>(*this)); }
    bool operator==(const algo::metrics::Metric& other) const override {
        return ko::persist::same_stored_state(static_cast<const Derived&>(*this), other);
    }
};

}  // namespace ko
