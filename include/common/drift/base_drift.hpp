#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/persist/equal.hpp"
#include "common/persist/persist.hpp"
#include "common/persist/persisted.hpp"

// A concept-drift detector: watches a stream of numbers (usually 0/1 error
// indicators of a child model), one per update, and reports when the stream's
// distribution has changed.
class BaseDrift {
public:
    KO_PERSIST_BASE(BaseDrift);

    virtual ~BaseDrift() = default;

    // A copy of this detector; the caller owns it.
    virtual BaseDrift* clone() const = 0;
    virtual bool drift_detected() const { return drift_flag; }
    virtual float estimation() const = 0;
    virtual void update(float x) = 0;
    virtual bool operator==(BaseDrift const& other) const = 0;

    virtual void serialize_hooks() {}
    virtual std::string serialize() = 0;
    virtual uint32_t get_struct_pack_id() const = 0;
    virtual void deserialize_hooks() {}

    // Rebuilds a detector of whichever class `buffer` holds.
    static std::unique_ptr<BaseDrift> deserialize(std::string const& buffer);

    bool drift_flag = false;
};

namespace ko {

// A detector's copy, bytes and equality, derived from its member list (see
// Persisted in common/model.hpp).
template <class Derived, class Base>
class Persisted<Derived, Base, BaseDrift> : public Base {
public:
    using Base::Base;

    BaseDrift* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
    std::string serialize() override {
        this->persist_hooks(ko::persist::hook_step::saving);
        return ko::persist::to_bytes(static_cast<const Derived&>(*this));
    }
    bool operator==(const BaseDrift& other) const override {
        return ko::persist::same_stored_state(static_cast<const Derived&>(*this), other);
    }
};

}  // namespace ko
