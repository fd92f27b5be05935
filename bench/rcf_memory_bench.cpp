// Memory of a random cut forest, in one process per configuration: what the
// built forest holds, what it holds once every sampler is full, and the peaks
// of saving it (serialize) and of loading the saved bytes back
// (Model::deserialize), each read from the kernel's high-water mark of the
// process (reset before each step), beside what the forest's limit counts.
//
// Usage: rcf_memory_bench trees sample_size fields [records [time_decay]]
// (records default to 1.5 x sample_size, time_decay to 0.0001; with a decay
// of 0 and a stream many times trees x sample_size long, the samplers come
// to hold distinct points and the point store fills up)
// (bench/rcf_memory.sh builds it and runs the configurations the docs quote).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/rcf/rcf.hpp"

namespace {

int64_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s trees sample_size fields [records]\n", argv[0]);
        return 2;
    }
    const int32_t trees = std::atoi(argv[1]);
    const int32_t k = std::atoi(argv[2]);
    const int32_t d = std::atoi(argv[3]);
    const int64_t records = argc > 4 ? std::atoll(argv[4]) : k + k / 2;
    const float decay = argc > 5 ? std::strtof(argv[5], nullptr) : 0.0001f;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> point(static_cast<std::size_t>(d));

    const int64_t start = status_bytes("VmRSS");
    auto forest = std::make_unique<RandomCutForest>(d, decay, trees, -1, k);
    const int64_t built = status_bytes("VmRSS") - start;
    for (int64_t i = 0; i < records; ++i) {
        for (float& v : point) v = value(rng);
        forest->learn_one(point);
    }
    const int64_t held = status_bytes("VmRSS") - start;

    reset_peak();
    int64_t before = status_bytes("VmRSS");
    std::string image = forest->serialize();
    const int64_t save_peak = status_bytes("VmHWM") - before;

    reset_peak();
    before = status_bytes("VmRSS");
    std::unique_ptr<Model> loaded = Model::deserialize(image);
    const int64_t load_peak = status_bytes("VmHWM") - before;
    const int64_t total_peak = std::max(held + save_peak, before - start + load_peak);
    const bool same = *loaded == *forest;

    std::printf("%d trees x %d samples x %d fields, %lld records: %d of %d store slots; counted %.0f MB; built %.0f MB, full %.0f MB; image %.0f MB; "
                "save peak +%.0f MB, load peak +%.0f MB; the process peaked %.0f MB above where it started%s\n",
                trees, k, d, static_cast<long long>(records), forest->point_store->storeSlots,
                forest->store_capacity, mb(RandomCutForest::counted_bytes(d, trees, k)), mb(built), mb(held), mb(image.size()),
                mb(save_peak), mb(load_peak), mb(total_peak),
                same ? "" : " (the loaded forest differs!)");
    return same ? 0 : 1;
}
