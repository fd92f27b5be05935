// The cost of one split check at a wide leaf: a Hoeffding tree classifier
// (two classes, delta 1e-7, tau 0.05, grace period 200) learns records of
// uniform noise (random labels) one at a time, so its root stays a leaf and
// every 200th record runs the check over all the leaf has learned. Prints,
// per (fields, records), the slowest single learn_one (the last check), the
// time of all the learn_one calls that ran a check, the median learn_one, the
// leaves at the end (1: no split) and the peak memory of the process so far.
//
// Usage: split_check_bench [criterion, default info_gain] [fields:records ...,
//                           default 1000:3000 10000:3000 65536:1000]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    int fields;
    int records;
};

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(const char* criterion, Case c) {
    HoeffdingTreeClassifier tree(1e-7f, 0.05f, 200, c.fields, 0, 2, "mc", criterion);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    input_data record;
    record.numeric.resize(static_cast<std::size_t>(c.fields));
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i) {
        for (float& x : record.numeric) x = u(rng);
        record.label = static_cast<float>(rng() & 1u);
        const auto start = Clock::now();
        tree.learn_one(record);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double slowest = *std::max_element(times.begin(), times.end());
    double checks = 0.0;
    for (std::size_t i = 199; i < times.size(); i += 200) checks += times[i];
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    const double median = times[times.size() / 2];
    std::printf("%-10s %8d %8d %12.2f %12.2f %12.4f %7zu %10.0f\n", criterion, c.fields, c.records, slowest, checks,
                median, tree.children.empty() ? std::size_t{1} : tree.children.size(), peak_mb());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* criterion = argc > 1 ? argv[1] : "info_gain";
    std::vector<Case> cases;
    for (int i = 2; i < argc; ++i) {
        Case c{};
        if (std::sscanf(argv[i], "%d:%d", &c.fields, &c.records) == 2) cases.push_back(c);
    }
    if (cases.empty()) cases = {{1000, 3000}, {10000, 3000}, {65536, 1000}};
    std::printf("%-10s %8s %8s %12s %12s %12s %7s %10s\n", "criterion", "fields", "records", "slowest ms",
                "checks ms", "median ms", "leaves", "peak MB");
    for (const Case& c : cases) run(criterion, c);
    return 0;
}
