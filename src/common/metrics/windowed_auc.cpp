#include "common/metrics/windowed_auc.hpp"

#include <cmath>
#include <stdexcept>

namespace ko::algo::metrics {

bool WindowedAUC::EntryLess::operator()(const Entry& a, const Entry& b) const {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.positive < b.positive;
}

WindowedAUC::WindowedAUC(int pos_label, unsigned long window_size)
    : pos_label(pos_label), window_size(window_size) {}

void WindowedAUC::update(float label, const output::Output& output) {
    if (window.size() >= window_size) removeLast();
    // A label that is no class (NaN, out of range) cannot be the positive one.
    const auto index = class_index(label);
    add(output.score(), index && *index == pos_label);
}

void WindowedAUC::insert(int label, float score) { add(score, label == pos_label); }

void WindowedAUC::add(float score, bool is_positive) {
    const int32_t positive = is_positive ? 1 : 0;
    positives += static_cast<uint64_t>(positive);
    window.push_back({score, positive});
    sorted_window.insert({score, positive});
}

void WindowedAUC::removeLast() {
    if (window.empty()) return;
    const Entry oldest = window.front();
    if (oldest.positive != 0) --positives;
    window.pop_front();
    // Equivalent under the order means equal: same score (or both NaN) and flag.
    const auto it = sorted_window.lower_bound(oldest);
    if (it != sorted_window.end() && !EntryLess{}(oldest, *it)) sorted_window.erase(it);
}

float WindowedAUC::get() {
    const uint64_t p = positives;
    const uint64_t n = sorted_window.size();
    if (p == 0 || p >= n) return 0.0f;
    // Walk from the highest score down: each non-positive pair earns one per
    // positive above it and one half per positive tied with it.
    uint64_t seen = 0;
    uint64_t run_start = 0;
    float last_score = -1.0f;
    float sum = 0.0f;
    for (auto it = sorted_window.rbegin(); it != sorted_window.rend(); ++it) {
        if (it->positive != 0) {
            if (!(it->score == last_score)) {
                run_start = seen;
                last_score = it->score;
            }
            ++seen;
        } else if (it->score == last_score) {
            sum += static_cast<float>(seen + run_start) * 0.5f;
        } else {
            sum += static_cast<float>(seen);
        }
    }
    return sum / static_cast<float>(p * (n - p));
}

void WindowedAUC::persist_loaded() { positives = 0; }

}  // namespace ko::algo::metrics
