/*
 * Detects a change in a stream's mean with exponentially weighted averages, so recent values count
 * more. Each direction keeps a pair of samples: sample1 is a snapshot of total_sample at the best
 * cut point so far, and sample2 averages only the values after it. A new cut point replaces the
 * snapshot and empties sample2. The tests then compare the two averages within each pair.
 */
#include "common/drift/hddm_w.hpp"

#include <cmath>

HDDM_W::HDDM_W(float drift_confidence_, float warning_confidence_, float lambda_, bool two_sided_test_)
    : drift_confidence(drift_confidence_),
      two_sided_test(two_sided_test_),
      warning_confidence(warning_confidence_),
      lambda(lambda_) {
    reset();
}

bool HDDM_W::operator==(BaseDrift const& other) const {
    // warning_flag is not part of the comparison.
    auto const* o = dynamic_cast<HDDM_W const*>(&other);
    return o != nullptr && drift_confidence == o->drift_confidence && two_sided_test == o->two_sided_test &&
           drift_flag == o->drift_flag && warning_confidence == o->warning_confidence &&
           incr_cutpoint == o->incr_cutpoint && decr_cutpoint == o->decr_cutpoint && lambda == o->lambda &&
           total_sample == o->total_sample && decr_sample1 == o->decr_sample1 && decr_sample2 == o->decr_sample2 &&
           incr_sample1 == o->incr_sample1 && incr_sample2 == o->incr_sample2;
}

void HDDM_W::reset() {
    total_sample = SampleInfo(lambda);
    decr_sample1 = SampleInfo(lambda);
    decr_sample2 = SampleInfo(lambda);
    incr_sample1 = SampleInfo(lambda);
    incr_sample2 = SampleInfo(lambda);
    // Extreme starting cut points make the first value of ordinary size set both snapshots.
    incr_cutpoint = 1000000000.0f;
    decr_cutpoint = -1000000000.0f;
    warning_flag = false;
}

// The sum of squared weights takes the place of 1 / n in a plain mean's bound: 0.02 with
// confidence 0.001 gives sqrt(0.02 * 6.9 * 0.5), about 0.26.
float HDDM_W::mcdiarmid_bound(float weight_sq_sum, float confidence) {
    return static_cast<float>(std::sqrt(static_cast<double>(weight_sq_sum) *
                                        std::log(1.0 / static_cast<double>(confidence)) * 0.5));
}

bool HDDM_W::has_mean_changed(SampleInfo const& first, SampleInfo const& second, float confidence) {
    // Right after a new snapshot sample2 has seen no value, so neither test can fire until a later
    // update feeds it.
    if (!first.initialized || !second.initialized) return false;
    return second.ewma - first.ewma > mcdiarmid_bound(first.weight_sq_sum + second.weight_sq_sum, confidence);
}

bool HDDM_W::mean_inc(float confidence) const { return has_mean_changed(incr_sample1, incr_sample2, confidence); }

// The snapshot's average must exceed the recent one.
bool HDDM_W::mean_dec(float confidence) const { return has_mean_changed(decr_sample2, decr_sample1, confidence); }

void HDDM_W::update(float x) {
    if (drift_flag) {
        drift_flag = false;
        reset();
    }
    total_sample.update(x);

    float bound = mcdiarmid_bound(total_sample.weight_sq_sum, drift_confidence);
    // The lowest upper bound marks the cut. The value that sets it belongs to the snapshot and is
    // not added to incr_sample2.
    if (total_sample.ewma + bound < incr_cutpoint) {
        incr_cutpoint = total_sample.ewma + bound;
        incr_sample1 = total_sample;
        incr_sample2 = SampleInfo(lambda);
    } else {
        incr_sample2.update(x);
    }
    if (mean_inc(drift_confidence)) {
        warning_flag = false;
        drift_flag = true;
    } else {
        warning_flag = mean_inc(warning_confidence);
        drift_flag = false;
    }

    // The decrease side is tracked even for a one-sided test.
    bound = mcdiarmid_bound(total_sample.weight_sq_sum, drift_confidence);
    // Mirror image of the increase side: the highest lower bound marks the cut.
    if (total_sample.ewma - bound > decr_cutpoint) {
        decr_cutpoint = total_sample.ewma - bound;
        decr_sample1 = total_sample;
        decr_sample2 = SampleInfo(lambda);
    } else {
        decr_sample2.update(x);
    }
    if (two_sided_test) {
        if (mean_dec(drift_confidence))
            drift_flag = true;
        else if (mean_dec(warning_confidence))
            warning_flag = true;
    }
}
