/*
 * Computes an MD5 digest in a single constexpr function, so that id_of_literal can turn a type
 * literal into a class id during compilation. The padded message is never built in memory: a
 * lambda supplies the byte at any padded position, and each 64-byte block is read through it into
 * sixteen words. Four state words carry the result from block to block and are written out as the
 * digest at the end.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// MD5, usable at compile time: class ids are derived from type literals while
// compiling, so no id is ever written down by hand.
namespace ko::persist {

// The 16-byte digest of `size` bytes at `data`.
constexpr std::array<std::uint8_t, 16> md5(const std::uint8_t* data, std::size_t size) {
    // Class ids come from these digests, so a changed entry here or in the shift table would
    // change the ids.
    constexpr std::uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    constexpr std::uint32_t r[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22,
                                     5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20,
                                     4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                     6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    // Message, 0x80, zero padding, then the bit length: a whole number of 64-byte blocks.
    const std::size_t blocks = (size + 8) / 64 + 1;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(size) * 8;
    // Data comes first, so an empty message never reads `data`. For size 3, bytes 0 to 2 are data,
    // byte 3 is 0x80, bytes 4 to 55 are zero and byte 56 is 24, the low byte of the bit length.
    // Size 55 still fits one block; size 56 needs two.
    auto byte_at = [&](std::size_t i) -> std::uint8_t {
        if (i < size) return data[i];
        if (i == size) return 0x80;
        const std::size_t tail = blocks * 64 - 8;
        if (i >= tail) return static_cast<std::uint8_t>(bit_length >> (8 * (i - tail)));
        return 0;
    };
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t w[16] = {};
        for (std::size_t i = 0; i < 16; ++i)
            for (std::size_t j = 0; j < 4; ++j)
                w[i] |= static_cast<std::uint32_t>(byte_at(b * 64 + i * 4 + j)) << (8 * j);
        std::uint32_t a = h[0], bb = h[1], c = h[2], d = h[3];
        for (std::uint32_t i = 0; i < 64; ++i) {
            std::uint32_t f = 0, g = 0;
            if (i < 16) {
                f = (bb & c) | (~bb & d);
                g = i;
            } else if (i < 32) {
                f = (d & bb) | (~d & c);
                // Each later round visits all sixteen words in another order: here 1, 6, 11 and so
                // on.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = bb ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (bb | ~d);
                g = (7 * i) % 16;
            }
            // Must be taken before `a` is overwritten below; sums wrap modulo 2^32.
            const std::uint32_t rotated = a + f + k[i] + w[g];
            a = d;
            d = c;
            c = bb;
            bb = bb + ((rotated << r[i]) | (rotated >> (32 - r[i])));
        }
        // Adding to the earlier state, not replacing it, chains the blocks together.
        h[0] += a;
        h[1] += bb;
        h[2] += c;
        h[3] += d;
    }
    std::array<std::uint8_t, 16> out{};
    // Low byte first: a word 0x67452301 is written as 01 23 45 67.
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
    return out;
}

}  // namespace ko::persist
