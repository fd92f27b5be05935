#pragma once

#include <array>
#include <cstdint>
#include <span>

// A 32-bit Mersenne Twister with the reference implementation's two seedings:
// one word, and an array of words (init_by_array), which std::seed_seq does
// not reproduce.
class Mt19937 {
public:
    explicit Mt19937(uint32_t seed = 5489u) { seed_word(seed); }
    void seed_word(uint32_t seed);
    void seed_array(std::span<const uint32_t> key);
    uint32_t operator()();

private:
    static constexpr int kN = 624;
    static constexpr int kM = 397;
    std::array<uint32_t, kN> mt{};
    int index = kN;
};

// A generator seeded from 624 words of /dev/urandom (the low 32 bits of each
// of 624 little-endian 8-byte items); without the device, from one word mixed
// from the calendar time, the processor clock and a process-wide counter.
Mt19937 seeded_from_device();

// A standard normal value by the polar method, each from a fresh pair of
// outputs (the second variate is not kept).
float standard_normal(Mt19937& engine);
