/*
 * Generates 32-bit random words with the Mersenne Twister and turns them into normal deviates.
 * Both seedings leave index at kN, so the first draw renews the whole state before it hands out a
 * word. A device-seeded engine takes its key from the operating system, or a clock-based seed when
 * that read fails.
 */
#include "algorithms/mstream/mersenne_twister.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

void Mt19937::seed_word(uint32_t seed) {
    mt[0] = seed;
    for (int i = 1; i < kN; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    index = kN;
}

void Mt19937::seed_array(std::span<const uint32_t> key) {
    seed_word(19650218u);
    if (key.empty()) return;
    const std::size_t length = key.size();
    int i = 1;
    std::size_t j = 0;
    // Running for the larger of the two lengths mixes in all key words and reaches the whole
    // state. i and j wrap separately, so a short key is repeated and a long one passes over the
    // state again.
    for (std::size_t k = length > kN ? length : kN; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
        if (j >= length) j = 0;
    }
    for (int k = kN - 1; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;  // a non-zero initial state
    index = kN;
}

uint32_t Mt19937::operator()() {
    constexpr uint32_t upper = 0x80000000u;
    constexpr uint32_t lower = 0x7fffffffu;
    constexpr uint32_t matrix = 0x9908b0dfu;
    if (index >= kN) {
        // The state is renewed in place, so later steps read words this same loop has already
        // replaced. The order of k is therefore part of the sequence.
        for (int k = 0; k < kN; ++k) {
            const uint32_t y = (mt[k] & upper) | (mt[(k + 1) % kN] & lower);
            mt[k] = mt[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
        }
        index = 0;
    }
    uint32_t y = mt[index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

namespace {

// h = h * 257 + byte over the bytes of `value` in memory order.
template <class T>
uint32_t fold_bytes(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    uint32_t h = 0;
    for (unsigned char b : bytes) h = h * 257u + b;
    return h;
}

uint32_t fallback_seed() {
    static std::atomic<uint32_t> seedings{0};
    const uint32_t h1 = fold_bytes(std::time(nullptr));
    const uint32_t h2 = fold_bytes(std::clock());
    // The counter gives different seeds to calls that see the same time and clock values, also
    // from several threads.
    return (h1 + seedings.fetch_add(1)) ^ h2;
}

}  // namespace

Mt19937 seeded_from_device() {
    constexpr std::size_t kWords = 624;
    Mt19937 engine;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> device(std::fopen("/dev/urandom", "rb"), &std::fclose);
    unsigned char items[kWords][8];
    // A short read counts as failure, so a partly filled buffer is not used as a key.
    if (device && std::fread(items, 8, kWords, device.get()) == kWords) {
        uint32_t key[kWords];
        // Four bytes of each eight-byte item form a word, lowest byte first, whatever the byte
        // order of the machine: 01 02 00 00 gives 513.
        for (std::size_t i = 0; i < kWords; ++i)
            key[i] = uint32_t{items[i][0]} | uint32_t{items[i][1]} << 8 | uint32_t{items[i][2]} << 16 |
                     uint32_t{items[i][3]} << 24;
        engine.seed_array(key);
    } else {
        engine.seed_word(fallback_seed());
    }
    return engine;
}

// Polar method: points are drawn in the square from -1 to 1 until one falls inside the unit
// circle. The origin is refused as well, since log(r) / r has no finite value there. For x = y =
// 0.5, r is 0.5 and the result about 0.83. The second deviate the pair could give is dropped, so
// no state is kept outside the engine.
float standard_normal(Mt19937& engine) {
    constexpr double scale = 1.0 / 4294967295.0;
    for (;;) {
        const double x = 2.0 * (engine() * scale) - 1.0;
        const double y = 2.0 * (engine() * scale) - 1.0;
        const double r = x * x + y * y;
        if (r >= 1.0 || r == 0.0) continue;
        return static_cast<float>(x * std::sqrt(-2.0 * std::log(r) / r));
    }
}
