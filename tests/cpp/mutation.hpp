#pragma once

// Damaged-buffer test for any loader: a state buffer can come from anywhere,
// so loading one must either succeed or throw, never crash, hang or run away
// with memory (run it under the sanitizer build too).
//
//     ko::testing::expect_mutations_safe(ADWIN().serialize(), [](std::string& b) {
//         auto d = BaseDrift::deserialize(b);  // may throw
//         d->update(1.0f);                     // a loaded object must also be usable
//         d->serialize();
//     });

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "common/persist/codec.hpp"

namespace ko::testing {

namespace detail {

// Runs `load` on `buffer`; an exception is a fine outcome, anything else
// that escapes is not.
template <class Load>
void try_load(Load& load, std::string buffer) {
    try {
        load(buffer);
    } catch (const std::exception&) {
    }
}

// Set KOLVANE_DAMAGE_EXHAUSTIVE=1 to cut buffers at every length.
inline bool exhaustive_cuts() {
    const char* v = std::getenv("KOLVANE_DAMAGE_EXHAUSTIVE");
    return v != nullptr && std::string(v) == "1";
}

// The lengths to cut `valid` to. A load reads a buffer as a run of reads
// (a length, a flag, a value, a whole block or string), each checked against
// what is left, so every cut inside one read stops the load at that read
// after the same work: cutting at each read's start, one byte into it and one
// byte before its end reaches every place a load can stop, whatever the size
// of the blocks. The reads come from loading `valid` once with a trace on.
// Every length within the frame, and a seeded handful of other lengths, are
// cut too.
template <class Load>
std::vector<std::size_t> cut_points(const std::string& valid, Load& load, std::size_t frame_end, std::uint32_t seed) {
    std::vector<std::size_t> cuts;
    if (exhaustive_cuts()) {
        for (std::size_t n = 0; n < valid.size(); ++n) cuts.push_back(n);
        return cuts;
    }
    for (std::size_t n = 0; n <= frame_end && n < valid.size(); ++n) cuts.push_back(n);
    std::string traced = valid;
    std::vector<ko::persist::ReadSpan> spans;
    {
        ko::persist::ReadTrace trace;
        try_load(load, traced);
        spans = trace.spans();
    }
    const char* begin = traced.data();
    const char* end = begin + traced.size();
    for (const auto& span : spans) {
        if (span.at < begin || span.at >= end) continue;  // a buffer nested in a member, or another object
        const auto at = static_cast<std::size_t>(span.at - begin);
        cuts.push_back(at);
        if (span.size > 1) {
            cuts.push_back(at + 1);
            cuts.push_back(at + span.size - 1);
        }
    }
    std::mt19937 rng(seed ^ 0x5bd1e995u);
    for (int i = 0; i < 32 && !valid.empty(); ++i)
        cuts.push_back(std::uniform_int_distribution<std::size_t>(0, valid.size() - 1)(rng));
    if (!valid.empty()) cuts.push_back(valid.size() - 1);
    std::erase_if(cuts, [&](std::size_t n) { return n >= valid.size(); });
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

}  // namespace detail

// Loads `valid` cut short at every place a load can stop (see cut_points),
// then `rounds` random mutations of it:
// flipped bits, overwritten bytes (biased to 0x00/0xFF, which make huge
// lengths and stray flags), runs of 0xFF, inserted and deleted bytes. Most
// edits hit the payload, past the frame, so that they reach the member
// readers instead of stopping at the literal check. The unmodified buffer
// must load, unless `sample_must_load` is false (a default object that its
// class's load-time checks refuse).
template <class Load>
void expect_mutations_safe(const std::string& valid, Load load, int rounds = 3000, std::uint32_t seed = 20240601,
                           bool sample_must_load = true) {
    if (sample_must_load) {
        std::string copy = valid;
        ASSERT_NO_THROW(load(copy));
    }
    // The frame ends after the literal's 0x00 (literals hold no zero byte).
    const std::size_t zero = valid.size() > 5 ? valid.find('\0', 5) : std::string::npos;
    const std::size_t payload = zero == std::string::npos ? 0 : zero + 1;

    for (std::size_t n : detail::cut_points(valid, load, payload, seed)) detail::try_load(load, valid.substr(0, n));

    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto any_byte = [&]() -> char {
        switch (pick(4)) {
            case 0: return '\0';
            case 1: return static_cast<char>(0xFF);
            default: return static_cast<char>(pick(256));
        }
    };
    for (int round = 0; round < rounds; ++round) {
        std::string b = valid;
        const std::size_t edits = 1 + pick(3);
        for (std::size_t e = 0; e < edits && !b.empty(); ++e) {
            const bool in_payload = payload < b.size() && pick(8) != 0;
            const std::size_t at = in_payload ? payload + pick(b.size() - payload) : pick(b.size());
            switch (pick(5)) {
                case 0: b[at] = static_cast<char>(b[at] ^ (1 << pick(8))); break;
                case 1: b[at] = any_byte(); break;
                case 2:
                    for (std::size_t i = at, end = std::min(b.size(), at + 1 + pick(8)); i < end; ++i)
                        b[i] = static_cast<char>(0xFF);
                    break;
                case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), any_byte()); break;
                default: b.erase(at, 1); break;
            }
        }
        detail::try_load(load, std::move(b));
    }
}

}  // namespace ko::testing
