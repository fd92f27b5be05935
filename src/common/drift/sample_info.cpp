/*
 * Keeps an exponentially weighted average together with the sum of its squared weights, which the
 * caller's error bound needs; an average of -1 stands for no value yet, so the first input
 * replaces it.
 */
#include "common/drift/sample_info.hpp"

SampleInfo::SampleInfo(float lambda_)
    : lambda(lambda_), lambda_sq(lambda_ * lambda_), one_minus_lambda_sq((1.0f - lambda_) * (1.0f - lambda_)) {}

void SampleInfo::update(float x) {
    ewma = ewma == -1.0f ? x : lambda * x + (1.0f - lambda) * ewma;
    weight_sq_sum = one_minus_lambda_sq * weight_sq_sum + lambda_sq;
    initialized = true;
}

bool SampleInfo::operator==(SampleInfo const& o) const {
    return ewma == o.ewma && weight_sq_sum == o.weight_sq_sum && lambda == o.lambda && lambda_sq == o.lambda_sq &&
           one_minus_lambda_sq == o.one_minus_lambda_sq && initialized == o.initialized;
}
