// Conversions between text and the hand's 16-bit Modbus registers, and between lists of byte
// strings and lists of base64 texts. None of them fails, logs or keeps state.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/base64.hpp"

namespace qn::utils {

// Two characters per register, high byte first, each byte taken as the Latin-1 character of that
// code point; the result is UTF-8. NUL characters at the end are removed, inner ones stay.
std::string registers_to_string(std::span<const std::uint16_t> registers);

// Pairs of bytes, first byte high; an odd last byte becomes (byte << 8). Zero registers are
// appended up to 10, so the result has max(ceil(n / 2), 10) registers.
std::vector<std::uint16_t> bytes_to_registers(std::span<const std::uint8_t> bytes);

// Each byte string (std::string, std::vector<std::uint8_t>, ...) becomes its padded standard
// base64 text, in the same order.
template <typename ByteStrings>
std::vector<std::string> bytes_list_to_base64(const ByteStrings& list) {
    std::vector<std::string> out;
    if constexpr (requires { std::size(list); }) out.reserve(std::size(list));
    for (const auto& bytes : list) {
        out.push_back(base64::encode(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(std::data(bytes)), std::size(bytes))));
    }
    return out;
}

}  // namespace qn::utils
