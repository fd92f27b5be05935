#pragma once

#include <cstdint>

#include "common/persist/persist.hpp"

// Exponentially weighted moving average of a stream, with the running sum of
// squared weights that enters HDDM_W's McDiarmid bound.
struct SampleInfo {
    SampleInfo() = default;
    explicit SampleInfo(float lambda);  // a fresh record for that weight

    // Stored member by member (21 bytes), not as one padded block.
    KO_PERSIST_RECORD_BY_MEMBER(SampleInfo, &SampleInfo::ewma, &SampleInfo::weight_sq_sum, &SampleInfo::lambda,
                                &SampleInfo::lambda_sq, &SampleInfo::one_minus_lambda_sq, &SampleInfo::initialized);

    void update(float x);
    bool operator==(SampleInfo const& other) const;

    float ewma = -1.0f;  // -1: no value yet
    float weight_sq_sum = 1.0f;
    float lambda = 0.0f;
    float lambda_sq = 0.0f;
    float one_minus_lambda_sq = 1.0f;
    bool initialized = false;
};
