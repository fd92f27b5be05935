// Throughput of the stores against servers that bench/compare_stores.py
// starts, on loopback. Prints one "name value" line per figure.
//
//   store_bench object ENDPOINT ACCESS SECRET BUCKET SIZE COUNT
//       puts COUNT objects of SIZE bytes, then gets them back: MB/s each way
//   store_bench postgres URL NAME ROUNDS
//       ROUNDS PostgresStore::get calls of one stored object: round trips/s

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "data_store/obj_store.hpp"
#include "data_store/pg_store.hpp"

namespace {

// Measures two stores against running servers: object writes and reads in MB/s, and repeated
// lookups of one stored object in calls per second. main picks the benchmark by mode and exact
// argument count, then passes argv + 2, so index 0 is the first argument after the mode. Calls run
// one after another, so each figure includes the full wait for every answer. A failed put or get
// ends the object run with 1 and no figures.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int object_bench(char** argv) {
    // The order differs from the command line: the endpoint comes first there, as argv[0], but
    // third here, after the access and secret values.
    ObjectStoreConfig config{argv[1], argv[2], argv[0], false};
    const ObjectStore store(config);
    const std::string bucket = argv[3];
    const long size = std::atol(argv[4]);
    const int count = std::atoi(argv[5]);
    if (!store.create_bucket(bucket, true).ok()) return 1;
    std::string body(static_cast<std::size_t>(size), '\0');
    // i * 131 alone would repeat every 256 bytes; i / 7 shifts the pattern, so byte 0 is 0 but
    // byte 256 is 36.
    for (long i = 0; i < size; ++i) body[static_cast<std::size_t>(i)] = static_cast<char>(i * 131 + i / 7);

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Reading uses a stream up, so each put needs a new one; building it copies the body
        // inside the timed part.
        std::istringstream in(body);
        const absl::Status status = store.put_object(bucket, "bench/" + std::to_string(i), in, size);
        if (!status.ok()) {
            std::fprintf(stderr, "%s", std::string(status.message()).c_str());
            return 1;
        }
    }
    const double put_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::ostringstream out;
        const absl::Status status = store.get_object(bucket, "bench/" + std::to_string(i), out);
        // tellp is the number of bytes written to out, so a short answer fails even with an ok
        // status. The contents are not compared.
        if (!status.ok() || static_cast<long>(out.tellp()) != size) {
            std::fprintf(stderr, "get failed: %s", std::string(status.message()).c_str());
            return 1;
        }
    }
    const double get_seconds = seconds_since(start);
    // The cast comes first, so the product is computed in double and cannot overflow an integer.
    const double megabytes = static_cast<double>(size) * count / 1e6;
    std::printf("put_mb_s %.2f\nget_mb_s %.2f\n", megabytes / put_seconds, megabytes / get_seconds);
    return 0;
}

int postgres_bench(char** argv) {
    PostgresStore store{std::string_view(argv[0])};
    const std::string name = argv[1];
    const int rounds = std::atoi(argv[2]);
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) bytes += store.get({{"name", name}}, "object", "python_objects").size();
    const double elapsed = seconds_since(start);
    // A total of zero means no lookup brought any data back, so no rate is printed for empty
    // answers.
    if (bytes == 0) return 1;
    std::printf("get_per_s %.1f\n", rounds / elapsed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "object" && argc == 8) return object_bench(argv + 2);
    if (mode == "postgres" && argc == 5) return postgres_bench(argv + 2);
    std::fprintf(stderr,
                 "usage: store_bench object ENDPOINT ACCESS SECRET BUCKET SIZE COUNT\n"
                 "       store_bench postgres URL NAME ROUNDS\n");
    return 2;
}
