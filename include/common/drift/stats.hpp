#pragma once

#include <cstdint>

#include "common/persist/persist.hpp"

// The statistics records are stored member by member, as they always have
// been (their type literals carry no layout).

// Running mean; the count is kept as a float like the mean it weights.
struct StatsMean {
    float n = 0.0f;
    float mean = 0.0f;

    KO_PERSIST_RECORD_BY_MEMBER(StatsMean, &StatsMean::n, &StatsMean::mean);

    void update(float x);
    bool operator==(StatsMean const& other) const { return n == other.n && mean == other.mean; }
};

// Running variance (Welford); `ddof` is subtracted from the count when the
// variance is taken.
struct StatsVar {
    int32_t ddof = 1;
    StatsMean mean_stats;
    float m2 = 0.0f;

    KO_PERSIST_RECORD_BY_MEMBER(StatsVar, &StatsVar::ddof, &StatsVar::mean_stats, &StatsVar::m2);

    void update(float x);
    float stddev() const;
    bool operator==(StatsVar const& other) const {
        return ddof == other.ddof && mean_stats == other.mean_stats && m2 == other.m2;
    }
};
