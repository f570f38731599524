/*
 * Converts between the 16-bit register form and text or raw bytes. Registers are split high byte
 * first, trailing zero bytes are dropped, and each byte is widened to UTF-8 as a Latin-1 code
 * point. Raw bytes are paired big-endian, and the register list is padded with zeros to at least
 * 10.
 */
#include "utils/convert.hpp"

#include <algorithm>

namespace qn::utils {
namespace {
void append_latin1(std::string& out, std::uint8_t byte) {
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
    } else {
        // Bytes 0x80 to 0xFF take two UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
}
}  // namespace

std::string registers_to_string(std::span<const std::uint16_t> registers) {
    // Trailing NUL characters are dropped: find the last byte that is not 0 first.
    std::size_t bytes = registers.size() * 2;
    auto byte_at = [&](std::size_t i) -> std::uint8_t {
        const std::uint16_t r = registers[i / 2];
        return (i % 2 == 0) ? static_cast<std::uint8_t>(r >> 8) : static_cast<std::uint8_t>(r & 0xFF);
    };
    while (bytes > 0 && byte_at(bytes - 1) == 0) --bytes;
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < bytes; ++i) append_latin1(out, byte_at(i));
    return out;
}

std::vector<std::uint16_t> bytes_to_registers(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> out;
    out.reserve(std::max<std::size_t>((bytes.size() + 1) / 2, 10));
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    // An odd last byte such as 0xAB becomes the register 0xAB00.
    if (i < bytes.size()) out.push_back(static_cast<std::uint16_t>(bytes[i] << 8));
    while (out.size() < 10) out.push_back(0);
    return out;
}

}  // namespace qn::utils
