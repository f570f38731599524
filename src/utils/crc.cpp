#include "utils/crc.hpp"

#include <array>
#include <cstddef>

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

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : (v << 1);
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

constexpr auto kCrc16Slices = make_crc16_slices();
constexpr const auto& kCrc16Table = kCrc16Slices[0];
constexpr auto kCrc32Table = make_crc32_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
    // Sixteen bytes per step through the slice tables (the 16-bit register meets only the first
    // two of them), then byte by byte.
    std::uint32_t crc = 0xFFFF;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    const auto& t = kCrc16Slices;
    for (; n >= 16; n -= 16, p += 16) {
        crc = t[15][(p[0] ^ crc) & 0xFFu] ^ t[14][p[1] ^ (crc >> 8)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
              t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
              t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kCrc16Table[(crc ^ *p) & 0xFFu];
    return static_cast<std::uint16_t>(crc);
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    const std::size_t words = data.size() / 4;
    const std::uint8_t* p = data.data();
    for (std::size_t w = 0; w < words; ++w, p += 4) {
        const std::uint32_t word = static_cast<std::uint32_t>(p[0]) |
                                   (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24);
        crc ^= word;
        for (int step = 0; step < 4; ++step) {
            crc = (crc << 8) ^ kCrc32Table[crc >> 24];
        }
    }
    return crc;
}

}  // namespace qn::utils
