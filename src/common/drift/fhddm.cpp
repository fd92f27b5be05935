/*
 * Detects a drop in the mean of a sliding window by comparing it with the highest mean seen since
 * the last reset. A second, shorter window over the newest values can run beside it to react
 * sooner. No test runs until window_size values have arrived, and a drift stays flagged until the
 * next update, which starts afresh.
 */
#include "common/drift/fhddm.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The allowed drop shrinks with the window size: confidence 0.000001 and size 100 give sqrt(13.8 /
// 200), about 0.26.
float hoeffding_epsilon(float confidence, int32_t size) {
    return static_cast<float>(
        std::sqrt(std::log(1.0 / static_cast<double>(confidence)) / (2.0 * static_cast<double>(size))));
}

}  // namespace

namespace {

// A short window of 0 is taken: its mean is 0/0, never above the highest one
// seen, so its test never fires.
void check_sizes(int window_size, int short_window_size) {
    if (window_size < 1) throw std::invalid_argument("FHDDM window_size must be at least 1");
    if (short_window_size < -1)
        throw std::invalid_argument("FHDDM short_window_size must be -1 (off) or at least 0");
}

}  // namespace

FHDDM::FHDDM(int window_size_, float confidence_, int short_window_size_)
    : window_size(window_size_), confidence(confidence_), short_window_size(short_window_size_) {
    check_sizes(window_size, short_window_size);
    reset();
}

void FHDDM::persist_loaded() {
    try {
        check_sizes(window_size, short_window_size);
    } catch (std::invalid_argument const& e) {
        throw std::runtime_error(std::string("invalid FHDDM state: ") + e.what());
    }
    // update tests for a size of exactly window_size after adding one value, so a stored window
    // must be shorter than that or the test would never run.
    if (window.size() >= static_cast<size_t>(window_size))
        throw std::runtime_error("invalid FHDDM state: the window holds window_size values or more");
}

void FHDDM::reset() {
    epsilon = hoeffding_epsilon(confidence, window_size);
    mu_max = 0.0f;
    window_sum = 0.0f;
    if (short_window_size != -1) {
        mu_max_short = 0.0f;
        epsilon_short = hoeffding_epsilon(confidence, short_window_size);
    }
    window.clear();
}

void FHDDM::update(float x) {
    if (drift_flag) {
        drift_flag = false;
        reset();
    }
    window.push_back(x);
    window_sum += x;
    if (window.size() != static_cast<size_t>(window_size)) return;

    float const mu = static_cast<float>(static_cast<double>(window_sum) / window_size);
    if (mu > mu_max) mu_max = mu;

    bool short_drift = false;
    if (short_window_size != -1) {
        size_t const n = std::min(window.size(), static_cast<size_t>(std::max(short_window_size, 0)));
        float sum = 0.0f;
        // The newest values are at the back, so the short sum runs backwards from there.
        for (auto it = window.rbegin(); it != window.rbegin() + static_cast<std::ptrdiff_t>(n); ++it) sum += *it;
        float const mu_s = sum / static_cast<float>(short_window_size);
        if (mu_s > mu_max_short) mu_max_short = mu_s;
        short_drift = mu_max_short - mu_s > epsilon_short;
    }
    drift_flag = (mu_max - mu > epsilon) || short_drift;

    // Between updates the window holds window_size - 1 values.
    window_sum -= window.front();
    window.pop_front();
}
