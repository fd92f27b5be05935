#pragma once

#include <cstdint>

#include "common/persist/persist.hpp"

// Running mean; the count is kept as a float like the mean it weights.
struct StatsMean {
    float n = 0.0f;
    float mean = 0.0f;

    KO_PERSIST_MEMBERS(&StatsMean::n, &StatsMean::mean);
    virtual uint32_t get_struct_pack_id() const { return ko::persist::class_id<StatsMean>(); }

    void update(float x);
    bool operator==(StatsMean const& other) const { return n == other.n && mean == other.mean; }
};

// Running variance (Welford); `ddof` is subtracted from the count when the
// variance is taken.
struct StatsVar {
    int32_t ddof = 1;
    StatsMean mean_stats;
    float m2 = 0.0f;

    KO_PERSIST_MEMBERS(&StatsVar::ddof, &StatsVar::mean_stats, &StatsVar::m2);
    virtual uint32_t get_struct_pack_id() const { return ko::persist::class_id<StatsVar>(); }

    void update(float x);
    float stddev() const;
    bool operator==(StatsVar const& other) const {
        return ddof == other.ddof && mean_stats == other.mean_stats && m2 == other.m2;
    }
};
