// Write and load throughput of the state serialiser on a large state: a few
// hundred MB of floats in nested containers, and a state of many small values.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/persist/persist.hpp"

namespace {

// Times how fast nested structs are written to bytes and loaded back, for two opposite shapes:
// long rows of floats, and many small records holding maps. KO_PERSIST_MEMBERS names the fields of
// each struct, and the outer structs reach the inner ones through their vectors. main builds a
// state in memory, then measure writes it, loads those bytes and compares a second write with the
// first before it prints a rate.
struct Layer {
    std::string name;
    std::vector<std::vector<float>> rows;
    std::vector<float> bias;
    KO_PERSIST_MEMBERS(&Layer::name, &Layer::rows, &Layer::bias);
};

struct Network {
    int32_t version = 1;
    std::vector<Layer> layers;
    KO_PERSIST_MEMBERS(&Network::version, &Network::layers);
};

struct Node {
    int32_t feature = 0;
    float threshold = 0.0f;
    std::map<int32_t, int32_t> counts;
    KO_PERSIST_MEMBERS(&Node::feature, &Node::threshold, &Node::counts);
};

struct Forest {
    std::vector<Node> nodes;
    KO_PERSIST_MEMBERS(&Forest::nodes);
};

using Clock = std::chrono::steady_clock;

// Keeps the fastest run, since other work on the machine can only add time. With repeats of zero
// or less, f never runs and 1e30 comes back.
template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

template <class T>
void measure(const char* name, const T& state, int repeats) {
    std::string bytes;
    const double write_s = best_seconds(repeats, [&] { bytes = ko::persist::to_bytes(state); });
    T back;
    // Every repeat loads into the same object, so only the first starts from an empty one. The
    // comparison below also fails if a load appends to the old rows or nodes instead of replacing
    // them.
    const double load_s = best_seconds(repeats, [&] { ko::persist::load_into(bytes, back); });
    if (ko::persist::to_bytes(back) != bytes) {
        std::fprintf(stderr, "%s: reloaded state differs\n", name);
        std::exit(1);
    }
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf("%-28s %9.1f MB   write %8.1f MB/s   load %8.1f MB/s\n", name, mb, mb / write_s, mb / load_s);
}

}  // namespace

int main(int argc, char** argv) {
    // Scale: MB of floats in the network state (default 256).
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;

    Network net;
    const std::size_t row = 4096;
    const std::size_t rows_per_layer = 256;
    // One layer's rows take 4096 * 256 * 4 = 4194304 bytes, so the default 256 MB gives 256000000
    // / 4194304 = 61 layers, rounded down. Small arguments, and 0, still give one layer.
    const std::size_t layers = std::max<std::size_t>(1, megabytes * 1000000 / (row * rows_per_layer * 4));
    for (std::size_t l = 0; l < layers; ++l) {
        Layer layer;
        layer.name = "layer_" + std::to_string(l);
        layer.rows.assign(rows_per_layer, std::vector<float>(row));
        for (std::size_t r = 0; r < rows_per_layer; ++r)
            for (std::size_t c = 0; c < row; ++c) layer.rows[r][c] = static_cast<float>(r * row + c) * 1e-3f;
        layer.bias.assign(row, 0.5f);
        net.layers.push_back(std::move(layer));
    }
    measure("floats in nested vectors", net, 3);

    Forest forest;
    forest.nodes.resize(200000);
    for (std::size_t i = 0; i < forest.nodes.size(); ++i) {
        forest.nodes[i].feature = static_cast<int32_t>(i % 17);
        forest.nodes[i].threshold = static_cast<float>(i) * 0.5f;
        for (int32_t k = 0; k < 8; ++k) forest.nodes[i].counts[k] = k * static_cast<int32_t>(i);
    }
    measure("small records with maps", forest, 3);
    return 0;
}
