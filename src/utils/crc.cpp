#include "utils/crc.hpp"

#include <array>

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

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32Table = make_crc32_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ b) & 0xFFu]);
    }
    return crc;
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
