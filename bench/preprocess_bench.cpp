// Records per second of the encoders and scalers inside the engine, without
// Python: each preprocessor learns a stream read from a file (one record per
// line: source, destination, port, size, duration, label), every record
// copied first as a preprocessor node does. Prints "name records_per_second".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "preprocess/label.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/robust.hpp"
#include "preprocess/target.hpp"

namespace {

// Measures the learning speed of six preprocessors, one after another, on records held in memory,
// so reading and parsing the file stay out of the figures. main parses each line once into two
// lists: the encoders get text and numbers, the scalers numbers only. Each preprocessor is built
// once and passes over its list once, so its rate includes learning from an empty state.
double rate(PreProcessor& p, const std::vector<input_data>& records) {
    const auto start = std::chrono::steady_clock::now();
    float sink = 0.0f;
    for (const input_data& r : records) {
        // The list is shared with the preprocessors that run later, so each record is learned from
        // a copy; the time to copy counts in the rate.
        input_data copy = r;
        p.learn_one(copy);
        // Reading the result back gives the loop a visible use; back() needs at least one number
        // left in the record.
        sink += copy.numeric.back();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (sink == 12345.678f) std::cerr << "";
    return static_cast<double>(records.size()) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: preprocess_bench STREAM K_SOURCE K_DESTINATION K_PORT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::vector<int32_t> categories = {std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4])};
    std::vector<input_data> text_records, numeric_records;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        input_data r;
        std::string src, dst, port;
        float size = 0, duration = 0;
        fields >> src >> dst >> port >> size >> duration >> r.label;
        r.numeric = {size, duration};
        // Stored before the text is set, so the scalers' records carry no strings to copy.
        numeric_records.push_back(r);
        r.text = {src, dst, port};
        text_records.push_back(r);
    }
    // Two numeric columns, plus k + 1 for each text field: sizes 10, 20 and 5 give 2 + 11 + 21 + 6
    // = 40.
    int32_t onehot_width = 2;
    for (int32_t k : categories) onehot_width += k + 1;
    OneHot onehot(categories, onehot_width, 3);
    Label label(categories, 5, 3);
    Target target(categories, 5, 3);
    NormalScaler normal(2);
    MinMaxScaler minmax(2);
    RobustScaler robust(2);
    std::printf("OneHot %.0f\n", rate(onehot, text_records));
    std::printf("Label %.0f\n", rate(label, text_records));
    std::printf("Target %.0f\n", rate(target, text_records));
    std::printf("Normal %.0f\n", rate(normal, numeric_records));
    std::printf("MinMax %.0f\n", rate(minmax, numeric_records));
    std::printf("Robust %.0f\n", rate(robust, numeric_records));
}
