#include "utils/crc.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QN_CRC_CLMUL 1
#endif

namespace qn::utils {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            v = (v & 1u) ? static_cast<std::uint16_t>((v >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(v >> 1);
        }
        table[i] = v;
    }
    return table;
}

// Slice tables for sixteen bytes at a time: kCrc16Slices[k][b] is the register after byte b
// followed by k zero bytes.
constexpr std::array<std::array<std::uint16_t, 256>, 16> make_crc16_slices() {
    std::array<std::array<std::uint16_t, 256>, 16> slices{};
    slices[0] = make_crc16_table();
    for (std::size_t k = 1; k < 16; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t prev = slices[k - 1][i];
            slices[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ slices[0][prev & 0xFFu]);
        }
    }
    return slices;
}

// Slice tables of the MSB-first CRC-32: kCrc32Slices[k][b] is the register after the byte b
// followed by k zero bytes, starting from 0.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc32_slices() {
    std::array<std::array<std::uint32_t, 256>, 8> slices{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i << 24;
        for (int bit = 0; bit < 8; ++bit) v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : (v << 1);
        slices[0][i] = v;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = slices[k - 1][i];
            slices[k][i] = (prev << 8) ^ slices[0][prev >> 24];
        }
    }
    return slices;
}

constexpr auto kCrc16Slices = make_crc16_slices();
constexpr const auto& kCrc16Table = kCrc16Slices[0];
constexpr auto kCrc32Slices = make_crc32_slices();

std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The reflected register through `n` bytes, sixteen at a time through the slice tables (the
// 16-bit register meets only the first two of them), then byte by byte.
std::uint32_t crc16_slices(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    const auto& t = kCrc16Slices;
    for (; n >= 16; n -= 16, p += 16) {
        crc = t[15][(p[0] ^ crc) & 0xFFu] ^ t[14][p[1] ^ (crc >> 8)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
              t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
              t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kCrc16Table[(crc ^ *p) & 0xFFu];
    return crc;
}

#ifdef QN_CRC_CLMUL

// Folding with carry-less multiplication, for the reflected CRC-16 of polynomial
// P = x^16 + x^15 + x^2 + 1.
//
// A 16-byte block loaded little-endian is the polynomial whose x^127 coefficient is bit 0 of its
// first byte (the reflected order in which the register consumes bits). A block X followed by m
// more bits is congruent, modulo P, to X_lo * (x^(m+64) mod P) + X_hi * (x^m mod P) placed at the
// end of those m bits (X_lo: the first eight bytes, the higher powers). pclmul of two reflected
// 64-bit values yields their product times x, so the constants are x^(m+63) and x^(m-1) mod P,
// each stored with its x^d coefficient at bit 63 - d. Folding every block into the next leaves one
// block congruent to the whole message; the register of that block, taken from 0, is the CRC.

// x^k mod P, as a 16-bit polynomial (bit d: the coefficient of x^d).
constexpr std::uint32_t x_pow_mod_p(unsigned k) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x10000u) r ^= 0x18005u;
    }
    return r;
}

// The same in the reflected 64-bit form described above.
constexpr std::uint64_t reflected_constant(unsigned k) {
    const std::uint32_t r = x_pow_mod_p(k);
    std::uint64_t out = 0;
    for (unsigned d = 0; d < 16; ++d) {
        if (r & (1u << d)) out |= std::uint64_t{1} << (63 - d);
    }
    return out;
}

// Both halves of a block carried m bits further: lo by x^(m+63), hi by x^(m-1).
struct FoldConstants {
    std::uint64_t lo, hi;
};
constexpr FoldConstants fold_by(unsigned m) { return {reflected_constant(m + 63), reflected_constant(m - 1)}; }

constexpr FoldConstants kFold128 = fold_by(128);
constexpr FoldConstants kFold256 = fold_by(256);
constexpr FoldConstants kFold384 = fold_by(384);
constexpr FoldConstants kFold512 = fold_by(512);

[[gnu::target("pclmul,sse2")]] inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

[[gnu::target("pclmul,sse2")]] inline __m128i constants(const FoldConstants& c) {
    return _mm_set_epi64x(static_cast<long long>(c.hi), static_cast<long long>(c.lo));
}

[[gnu::target("pclmul,sse2")]] inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register, from 0, through the block x0 followed by `n` bytes (n a multiple of 16).
[[gnu::target("pclmul,sse2")]] std::uint32_t crc16_fold(__m128i x0, const std::uint8_t* p, std::size_t n) {
    if (n >= 64) {
        // Four blocks in flight, each carried 512 bits at a time, then merged into one.
        __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
        p += 48;
        n -= 48;
        const __m128i k512 = constants(kFold512);
        while (n >= 64) {
            x0 = _mm_xor_si128(fold(x0, k512), load(p));
            x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
            x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
            x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
            p += 64;
            n -= 64;
        }
        x0 = _mm_xor_si128(_mm_xor_si128(fold(x0, constants(kFold384)), fold(x1, constants(kFold256))),
                           _mm_xor_si128(fold(x2, constants(kFold128)), x3));
    }
    const __m128i k128 = constants(kFold128);
    for (; n >= 16; n -= 16, p += 16) x0 = _mm_xor_si128(fold(x0, k128), load(p));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
    return crc16_slices(0, last, 16);
}

bool have_clmul() {
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return supported;
}

#endif  // QN_CRC_CLMUL

}  // namespace

namespace detail {

std::uint16_t crc16_modbus_tables(std::span<const std::uint8_t> data) {
    return static_cast<std::uint16_t>(crc16_slices(0xFFFF, data.data(), data.size()));
}

bool crc16_modbus_clmul_available() {
#ifdef QN_CRC_CLMUL
    return have_clmul();
#else
    return false;
#endif
}

std::uint16_t crc16_modbus_clmul(std::span<const std::uint8_t> data) {
#ifdef QN_CRC_CLMUL
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    if (n < 32) return crc16_modbus_tables(data);
    // The bytes before the last whole multiple of 16 go first, so that the folded part is whole
    // blocks. From a register of 0 leading zero bytes change nothing, and the initial register
    // counts as XORed into the first two bytes; so two or more head bytes are the block of zeros
    // followed by them, the register XORed in, folded first from a register of 0.
    const std::size_t head = n % 16;
    __m128i first;
    if (head >= 2) {
        alignas(16) std::uint8_t block[16] = {};
        std::memcpy(block + 16 - head, p, head);
        block[16 - head] ^= 0xFF;
        block[17 - head] ^= 0xFF;
        first = load(block);
        p += head;
        n -= head;
    } else {
        std::uint32_t crc = 0xFFFF;
        if (head == 1) {
            crc = crc16_slices(crc, p, 1);
            ++p;
            --n;
        }
        // The register so far enters as the first two message bytes it would be XORed with.
        first = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
        p += 16;
        n -= 16;
    }
    return static_cast<std::uint16_t>(crc16_fold(first, p, n));
#else
    return crc16_modbus_tables(data);
#endif
}

}  // namespace detail

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
#ifdef QN_CRC_CLMUL
    // Short inputs (a Modbus frame, a small EEG-cap reply) stay on the tables.
    if (data.size() >= 64 && have_clmul()) return detail::crc16_modbus_clmul(data);
#endif
    return detail::crc16_modbus_tables(data);
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) {
    // Each word is XORed into the register and then shifted out a byte at a time, top byte first,
    // so a word's bytes enter in the order 3, 2, 1, 0. Two words at a time through the slice
    // tables: the first word's bytes are followed by seven to four more bytes, the second's by
    // three to none.
    const auto& t = kCrc32Slices;
    std::uint32_t crc = 0xFFFFFFFFu;
    const std::uint8_t* p = data.data();
    std::size_t words = data.size() / 4;
    for (; words >= 2; words -= 2, p += 8) {
        const std::uint32_t a = crc ^ load_le32(p);
        const std::uint32_t b = load_le32(p + 4);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFFu] ^ t[5][(a >> 8) & 0xFFu] ^ t[4][a & 0xFFu] ^
              t[3][b >> 24] ^ t[2][(b >> 16) & 0xFFu] ^ t[1][(b >> 8) & 0xFFu] ^ t[0][b & 0xFFu];
    }
    if (words == 1) {
        const std::uint32_t a = crc ^ load_le32(p);
        crc = t[3][a >> 24] ^ t[2][(a >> 16) & 0xFFu] ^ t[1][(a >> 8) & 0xFFu] ^ t[0][a & 0xFFu];
    }
    return crc;
}

}  // namespace qn::utils
