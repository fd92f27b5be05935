/*
 * Detects drift from the distance between errors, counted in instances: when errors move closer
 * together, the score falls below its highest value so far. An input of exactly 1 is an error, and
 * anything else only advances the position. A detected drift stays flagged until the next update,
 * which resets everything first.
 */
#include "common/drift/eddm.hpp"

#include "int_math.hpp"

using drift_detail::wrap_add;
using drift_detail::wrap_sub;

EDDM::EDDM(int warm_start_, float alpha_, float beta_) : warm_start(warm_start_), beta(beta_), alpha(alpha_) {
    reset();
}

bool EDDM::operator==(BaseDrift const& other) const {
    // n_instances is left out on purpose: two detectors that saw the same
    // errors at the same distances are the same detector.
    auto const* o = dynamic_cast<EDDM const*>(&other);
    return o != nullptr && warm_start == o->warm_start && warning_flag == o->warning_flag && beta == o->beta &&
           drift_flag == o->drift_flag && alpha == o->alpha && n_errors == o->n_errors &&
           last_error_position == o->last_error_position && m_max == o->m_max &&
           distance_stats == o->distance_stats;
}

void EDDM::reset() {
    last_error_position = 0;
    n_errors = 0;
    distance_stats = StatsVar{};
    m_max = -1.0f;
    drift_flag = false;
    warning_flag = false;
    n_instances = 0;
}

void EDDM::update(float x) {
    if (drift_flag) reset();
    n_instances = wrap_add(n_instances, 1);
    if (x != 1.0f) return;  // anything but an exact error only counts as an instance

    float const distance = static_cast<float>(wrap_sub(n_instances, last_error_position));
    distance_stats.update(distance);
    n_errors = wrap_add(n_errors, 1);

    if (n_instances > warm_start) {
        // The score is the mean distance plus two deviations.
        float const m = distance_stats.mean_stats.mean + 2.0f * distance_stats.stddev();
        if (m > m_max) {
            m_max = m;
        } else if (n_errors > warm_start) {
            // With m_max 50 and m 44 the ratio is 0.88: a drift for beta 0.9. At m 46 it is 0.92,
            // only a warning for alpha 0.95.
            float const ratio = m / m_max;
            if (ratio < beta)
                drift_flag = true;
            else
                warning_flag = ratio < alpha;
        }
    }
    last_error_position = n_instances;
}
