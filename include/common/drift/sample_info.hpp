#pragma once

#include <cstdint>

#include "common/persist/persist.hpp"

// Exponentially weighted moving average of a stream, with the running sum of
// squared weights that enters HDDM_W's McDiarmid bound.
struct SampleInfo {
    SampleInfo() = default;
    explicit SampleInfo(float lambda);  // a fresh record for that weight

    KO_PERSIST_MEMBERS(&SampleInfo::ewma, &SampleInfo::weight_sq_sum, &SampleInfo::lambda, &SampleInfo::lambda_sq,
                       &SampleInfo::one_minus_lambda_sq, &SampleInfo::initialized);
    // Being virtual, the id also keeps the record from being stored as one raw
    // block with padding: its members are stored one by one (21 bytes).
    virtual uint32_t get_struct_pack_id() const { return ko::persist::class_id<SampleInfo>(); }

    void update(float x);
    bool operator==(SampleInfo const& other) const;

    float ewma = -1.0f;  // -1: no value yet
    float weight_sq_sum = 1.0f;
    float lambda = 0.0f;
    float lambda_sq = 0.0f;
    float one_minus_lambda_sq = 1.0f;
    bool initialized = false;
};
