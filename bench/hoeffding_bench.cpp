// Learning and prediction cost of the Hoeffding tree classifier, per record,
// on the synthetic stream of compare_river.py: uniform float32 features (so
// nearly every value is a new distinct value of its field) and a label from a
// rule over the first four features with 5% noise. Also the time to save and
// load the tree grown on the stream. With more than two classes the label is
// the stair of the first field, moved one class up by each of two rules over
// the next three fields (so every class has regions of its own), 5% noise.
//
// Usage: hoeffding_bench [records, default 200000] [repeats, default 3]
//                        [feature count, default 4 and 30] [criterion, default info_gain and gini]
//                        [learn: time learning only, for profiling; "all" times everything]
//                        [class counts, comma-separated, default 2,4,7,10]
//                        ["prototypes": the class-prototype streams of compare_river_trees.py
//                         instead, 12 features, with its settings: grace period 100, delta 1e-5]
// A 0 or "all" in a position keeps its default.
// Prints, per class count, feature count and criterion, the median over the repeats.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "output.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<input_data> stream(std::size_t n, int n_features, int n_classes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<input_data> out(n);
    for (auto& r : out) {
        r.numeric.resize(static_cast<std::size_t>(n_features));
        for (float& x : r.numeric) x = u(rng);
        const auto& x = r.numeric;
        if (n_classes == 2) {
            bool y = (x[0] > 0.5f && x[1] < 0.3f) || x[2] + x[3] > 1.4f;
            if (u(rng) < 0.05f) y = !y;
            r.label = y ? 1.0f : 0.0f;
        } else {
            int y = std::min(n_classes - 1, static_cast<int>(x[0] * static_cast<float>(n_classes)));
            y = (y + (x[1] < 0.3f) + (x[2] + x[3] > 1.4f)) % n_classes;
            if (u(rng) < 0.05f) y = static_cast<int>(rng() % static_cast<uint32_t>(n_classes));
            r.label = static_cast<float>(y);
        }
    }
    return out;
}

// Each class a prototype drawn from N(0, 1.5^2) per feature; a record is
// its class's prototype plus unit Gaussian noise.
std::vector<input_data> prototypes(std::size_t n, int n_features, int n_classes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> centers(static_cast<std::size_t>(n_classes * n_features));
    for (float& c : centers) c = 1.5f * g(rng);
    std::vector<input_data> out(n);
    for (auto& r : out) {
        const int y = static_cast<int>(rng() % static_cast<uint32_t>(n_classes));
        r.numeric.resize(static_cast<std::size_t>(n_features));
        for (int f = 0; f < n_features; ++f)
            r.numeric[static_cast<std::size_t>(f)] = centers[static_cast<std::size_t>(y * n_features + f)] + g(rng);
        r.label = static_cast<float>(y);
    }
    return out;
}

bool prototype_settings = false;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double learn_us, predict_us, both_us, save_ms, load_ms, image_mb;
    std::size_t leaves;
};

std::size_t count_leaves(const HoeffdingTreeClassifier& t) {
    std::size_t n = 0;
    std::vector<const HoeffdingTreeClassifier*> stack{&t};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        if (node->children.empty()) ++n;
        for (const auto& c : node->children) stack.push_back(&c);
    }
    return n;
}

HoeffdingTreeClassifier fresh(int n_features, int n_classes, const char* method) {
    if (prototype_settings) return HoeffdingTreeClassifier(1e-5f, 0.05f, 100, n_features, 0, n_classes, "mc", method);
    return HoeffdingTreeClassifier(1e-7f, 0.05f, 200, n_features, 0, n_classes, "mc", method);
}

Figures run_once(const std::vector<input_data>& records, int n_features, int n_classes, const char* method,
                 bool learn_only) {
    const double n = static_cast<double>(records.size());
    Figures f{};

    // Learning alone.
    auto tree = fresh(n_features, n_classes, method);
    auto start = Clock::now();
    for (const auto& r : records) tree.learn_one(r);
    f.learn_us = seconds_since(start) / n * 1e6;
    f.leaves = count_leaves(tree);
    if (learn_only) return f;

    // Prediction alone, on the grown tree.
    output::Output out;
    int64_t sink = 0;
    start = Clock::now();
    for (const auto& r : records) {
        tree.predict_one(r, out);
        sink += out.predicted_class();
    }
    f.predict_us = seconds_since(start) / n * 1e6;

    // Save and load the grown tree.
    start = Clock::now();
    const std::string bytes = tree.serialize();
    f.save_ms = seconds_since(start) * 1e3;
    f.image_mb = static_cast<double>(bytes.size()) / 1e6;
    start = Clock::now();
    const auto loaded = Model::deserialize(bytes);
    f.load_ms = seconds_since(start) * 1e3;
    if (loaded->serialize() != bytes) {
        std::fprintf(stderr, "the loaded tree writes other bytes\n");
        std::exit(1);
    }

    // Predict, read the class, learn: the prequential loop.
    auto fresh_tree = fresh(n_features, n_classes, method);
    start = Clock::now();
    for (const auto& r : records) {
        fresh_tree.predict_one(r, out);
        sink += out.predicted_class();
        fresh_tree.learn_one(r);
    }
    f.both_us = seconds_since(start) / n * 1e6;
    if (sink == -1) std::puts("");  // keeps the predictions alive
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = [&](int i) { return argc > i && std::string(argv[i]) != "0" && std::string(argv[i]) != "all"; };
    const std::size_t records = given(1) ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const int repeats = given(2) ? std::atoi(argv[2]) : 3;
    std::printf("%zu records, median of %d runs; times per record\n", records, repeats);
    std::printf("%-8s %-9s %-10s %10s %10s %14s %7s %9s %9s %9s\n", "classes", "features", "criterion", "learn us",
                "predict us", "pred+learn us", "leaves", "image MB", "save ms", "load ms");
    std::vector<int> feature_counts{4, 30};
    if (given(3)) feature_counts = {std::atoi(argv[3])};
    std::vector<const char*> methods{"info_gain", "gini"};
    if (given(4)) methods = {argv[4]};
    const bool learn_only = given(5) && std::string(argv[5]) == "learn";
    prototype_settings = given(7) && std::string(argv[7]) == "prototypes";
    if (prototype_settings && !given(3)) feature_counts = {12};
    std::vector<int> class_counts{2, 4, 7, 10};
    if (given(6)) {
        class_counts.clear();
        char* p = argv[6];
        for (;;) {
            char* end = nullptr;
            const long c = std::strtol(p, &end, 10);
            if (end == p) break;
            class_counts.push_back(static_cast<int>(c));
            if (*end != ',') break;
            p = end + 1;
        }
    }
    for (const int n_classes : class_counts) {
        for (const int n_features : feature_counts) {
            const auto data = prototype_settings ? prototypes(records, n_features, n_classes, 40 + n_classes)
                                                 : stream(records, n_features, n_classes, 7);
            for (const char* method : methods) {
                std::vector<double> learn, predict, both, save, load;
                Figures last{};
                for (int i = 0; i < repeats; ++i) {
                    last = run_once(data, n_features, n_classes, method, learn_only);
                    learn.push_back(last.learn_us);
                    predict.push_back(last.predict_us);
                    both.push_back(last.both_us);
                    save.push_back(last.save_ms);
                    load.push_back(last.load_ms);
                }
                std::printf("%-8d %-9d %-10s %10.3f %10.3f %14.3f %7zu %9.1f %9.1f %9.1f\n", n_classes, n_features,
                            method, median(learn), median(predict), median(both), last.leaves, last.image_mb,
                            median(save), median(load));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
