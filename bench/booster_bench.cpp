// The learn_one of a windowed booster that trains a window: a booster is built
// with a fixed window (min = max), fed window - 1 random records, and the call
// that completes the window is timed. A second mode times the slowest call
// after a drift: the buffer then holds up to a largest window while the window
// starts again at the minimum, and one call trains every buffered row once per
// window size from the minimum on (rows, rows - w, rows - 3w, ...).
//
// Usage: booster_bench xgb|lgbm window fields trees depth [classes] [min_window] [pre_train] [warm]
//                      [updater] [max_buffer]
//   With min_window (below window) the drift case is timed: window - 1 rows
//   are buffered by a window of `window` that never fills, then the window is
//   set to min_window as a drift leaves it, and one record is learned.
//   pre_train 1000 makes the temporary booster train beside the main one from
//   the first window on (with max_buffer 1000).
//   warm 1 trains a first window before (untimed): the timed call then
//   trains copies of existing boosters, as every later window does.
//   updater 1 turns use_updater on (XGBoost refreshes every round it holds):
//   with warm 1 the timed call refreshes or refits the first window's trees.
//   max_buffer (1000 by default) bounds the trees a booster may hold: with
//   many trees per window, take a small one (3: the timed window still
//   trains the main booster).
// The process's peak memory is printed too (the warm window's included).
// Prints: booster window fields trees depth classes rows_trained seconds
// Run it on one core: taskset -c 3 build/py/bench/booster_bench xgb 10000 100 10 6

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/lightgbm/lgbm.hpp"
#include "algorithms/xgboost/xgboost.hpp"

namespace {

template <class B>
void run(std::unique_ptr<B> m, int window, int fields, int classes, int min_window, const char* name, int trees,
         int depth, bool warm) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto record = [&](std::vector<float>& x) {
        for (auto& v : x) v = u(rng);
        // A label the first fields explain, with noise: trees grow to their depth.
        const float s = x[0] + (fields > 1 ? x[1] : 0.0f) + 0.3f * u(rng);
        return static_cast<float>(static_cast<int>(s * static_cast<float>(classes) / 2.3f) % classes);
    };
    std::vector<float> x(static_cast<std::size_t>(fields));
    for (int i = 0; i < (warm ? 2 * window - 1 : window - 1); ++i) {
        const float y = record(x);
        m->partial_fit(x, y);
    }
    std::size_t rows = m->y_buffer.size() + 1;
    if (min_window > 0) {
        // As a drift leaves it: the window starts again at the minimum.
        m->dynamic_window_size = min_window;
        m->window_size = min_window;
    }
    const float y = record(x);
    const auto t0 = std::chrono::steady_clock::now();
    m->partial_fit(x, y);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::size_t trained = 0;
    for (std::size_t left = rows, w = static_cast<std::size_t>(min_window > 0 ? min_window : window); left >= w;
         w = std::min<std::size_t>(w * 2, static_cast<std::size_t>(window))) {
        trained += left;
        left -= w;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s window=%d fields=%d trees=%d depth=%d classes=%d min=%d%s%s rows_trained=%zu rounds=%d %.3f s "
                "peak %ld MB\n",
                name, window, fields, trees, depth, classes, min_window, warm ? " warm" : "",
                m->use_updater ? " updater" : "", trained, m->boosted_rounds(), s, usage.ru_maxrss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s xgb|lgbm window fields trees depth [classes] [min_window] [pre_train] [warm] "
                     "[updater] [max_buffer]\n",
                     argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    const int window = std::atoi(argv[2]), fields = std::atoi(argv[3]), trees = std::atoi(argv[4]),
              depth = std::atoi(argv[5]);
    const int classes = argc > 6 ? std::atoi(argv[6]) : 2;
    const int min_window = argc > 7 ? std::atoi(argv[7]) : 0;
    const int pre_train = argc > 8 ? std::atoi(argv[8]) : 0;
    const bool warm = argc > 9 && std::atoi(argv[9]) != 0;
    const bool updater = argc > 10 && std::atoi(argv[10]) != 0;
    // The window never fills before the timed call: fixed at `window`.
    const int max_buffer = argc > 11 ? std::atoi(argv[11]) : 1000;
    if (which == "xgb")
        run(std::make_unique<AdaptiveXGBoost>(classes, fields, 0.3f, depth, window, 0, max_buffer,
                                              pre_train, false, updater, trees, 1.0f),
            window, fields, classes, min_window, "xgb", trees, depth, warm);
    else
        run(std::make_unique<AdaptiveLGBM>(classes, fields, 0.3f, depth, window, 0, max_buffer, pre_train,
                                           false, updater, trees),
            window, fields, classes, min_window, "lgbm", trees, depth, warm);
    return 0;
}
