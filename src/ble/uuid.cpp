/*
 * Parses, prints and compares against the Bluetooth base UUID 128-bit UUIDs held as 16 bytes in
 * text order.
 */
#include "ble/uuid.hpp"

#include <fmt/format.h>

namespace qn::ble {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    Bytes b{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In the 36-character form positions 8, 13, 18 and 23 must be hyphens and are skipped;
        // every other position must be a hex digit.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        // Digits fill bytes high nibble first: the digits "2a" give 0x2 << 4 | 0xa = 0x2a in one
        // byte.
        b[digit / 2] = static_cast<std::uint8_t>(b[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return Uuid(b);
}

std::optional<std::uint16_t> Uuid::short_id() const {
    // Every byte except 2 and 3 must equal the base UUID; those two form the short id, big-endian.
    Uuid base = from_u16(0);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 2 || i == 3) continue;
        if (bytes_[i] != base.bytes_[i]) return std::nullopt;
    }
    return static_cast<std::uint16_t>((bytes_[2] << 8) | bytes_[3]);
}

std::string Uuid::to_string() const {
    const auto& b = bytes_;
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string Uuid::to_short_string() const {
    // The width 6 of #06x includes the 0x prefix, so 0x180f prints as 0x180f and 0x0f as 0x000f.
    if (auto s = short_id()) return fmt::format("{:#06x}", *s);
    return to_string();
}

std::string uuid_list(std::span<const Uuid> uuids) {
    std::string out = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i != 0) out += ", ";
        out += uuids[i].to_string();
    }
    out += "]";
    return out;
}

}  // namespace qn::ble
