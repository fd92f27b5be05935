// Time per record of score + learn for half-space trees behind a min-max
// scaler, driven record by record from C++ with the records prepared
// beforehand, as a caller streaming data would drive it. Also the time to
// build the model and to serialise it once trained.
//
// Usage: hst_bench [records, default 100000] [repeats, default 5]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/hst/hst.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// FNV-1a of the stored bytes, to compare builds.
uint64_t bytes_hash(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A cluster around 0.5 with 2% of the records spread over the unit box.
std::vector<input_data> anomaly_stream(std::size_t n, std::size_t width) {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal(0.5f, 0.08f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<input_data> out(n);
    for (auto& r : out) {
        const bool anomaly = uniform(rng) < 0.02f;
        r.numeric.resize(width);
        for (float& v : r.numeric) v = anomaly ? uniform(rng) : normal(rng);
    }
    return out;
}

struct Config {
    int32_t n_trees, height, window;
    std::size_t width;
};

std::unique_ptr<Model> make(const Config& c) {
    const std::vector<std::pair<float, float>> box(c.width, {0.0f, 1.0f});
    return std::unique_ptr<Model>(
        new PreProcessorModel(new HalfSpaceTrees(c.n_trees, c.height, c.window, box), new MinMaxScaler(c.width)));
}

void run(const Config& c, std::size_t records, int repeats) {
    const std::vector<input_data> stream = anomaly_stream(records, c.width);
    std::vector<double> build, step, save;
    double score_sum = 0.0;  // the same in every repeat; printed to compare builds
    std::size_t stored = 0;
    uint64_t stored_hash = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        auto start = Clock::now();
        std::unique_ptr<Model> m = make(c);
        build.push_back(seconds_since(start));

        output::Output out;
        double run_sum = 0.0;
        start = Clock::now();
        for (const input_data& r : stream) {
            m->predict_one(r, out);
            run_sum += out.score();
            m->learn_one(r);
        }
        step.push_back(seconds_since(start) / static_cast<double>(records));
        score_sum = run_sum;

        start = Clock::now();
        const std::string bytes = m->serialize();
        save.push_back(seconds_since(start));
        stored = bytes.size();
        stored_hash = bytes_hash(bytes);
    }
    std::printf("MinMax + HST  %2d trees  height %2d  window %4d  %2zu features: %8.2f us/record (median of %d, "
                "min %.2f)  build %7.1f ms  serialise %7.1f ms\n    %zu bytes stored, hash %016llx, score sum %.17g\n",
                c.n_trees, c.height, c.window, c.width, 1e6 * median(step), repeats,
                1e6 * *std::min_element(step.begin(), step.end()), 1e3 * median(build), 1e3 * median(save), stored,
                static_cast<unsigned long long>(stored_hash), score_sum);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    if (records == 0 || repeats < 1) {
        std::fprintf(stderr, "usage: %s [records > 0] [repeats > 0]\n", argv[0]);
        return 2;
    }
    run({25, 15, 250, 4}, records, repeats);
    run({25, 15, 250, 30}, records, repeats);
    return 0;
}
