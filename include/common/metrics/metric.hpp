#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/persist/persist.hpp"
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
