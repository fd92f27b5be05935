#include "common/string_hash.hpp"

namespace {

// 64x64 -> 128-bit multiply, folded back to 64 bits.
uint64_t mulx(uint64_t x, uint64_t y) noexcept {
    unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t load_le(const unsigned char* p, int bytes) noexcept {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t string_hash(std::string_view bytes, uint64_t seed) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t n = bytes.size();

    constexpr uint64_t q = 0x9e3779b97f4a7c15ULL;
    constexpr uint64_t k = q * q;

    uint64_t w = mulx(seed + q, k);
    uint64_t h = w ^ n;

    for (; n >= 8; p += 8, n -= 8) {
        w += q;
        h ^= mulx(load_le(p, 8) + w, k);
    }

    // The 0..7 trailing bytes form one last word; for 4..7 bytes the two
    // 32-bit reads overlap, for 1..3 bytes the three reads may repeat a byte.
    uint64_t tail = 0;
    if (n >= 4) {
        tail = load_le(p + (n - 4), 4) << ((n - 4) * 8) | load_le(p, 4);
    } else if (n >= 1) {
        const uint64_t x1 = (n - 1) & 2;
        const uint64_t x2 = n >> 1;
        tail = uint64_t{p[x1]} << (x1 * 8) | uint64_t{p[x2]} << (x2 * 8) | uint64_t{p[0]};
    }
    w += q;
    h ^= mulx(tail + w, k);

    return mulx(h + w, k);
}
