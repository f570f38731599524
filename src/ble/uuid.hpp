// 128-bit UUIDs of Bluetooth LE services, characteristics and peripherals.
//
// Text form everywhere (logs, callbacks, ids): 36 characters, lower-case hexadecimal in groups
// of 8, 4, 4, 4 and 12 digits joined by hyphens. Accepted on input: that form in either case, and
// the same 32 digits without hyphens.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::ble {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A 16-bit assigned number on the Bluetooth base UUID 0000xxxx-0000-1000-8000-00805f9b34fb.
    static constexpr Uuid from_u16(std::uint16_t short_id) {
        Bytes b{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
        b[2] = static_cast<std::uint8_t>(short_id >> 8);
        b[3] = static_cast<std::uint8_t>(short_id & 0xff);
        return Uuid(b);
    }

    // The hyphenated form (either case) or 32 hex digits; nothing else (no braces, no blanks).
    static std::optional<Uuid> parse(std::string_view text);

    // Compile-time construction from a hyphenated literal; an invalid literal does not compile.
    static consteval Uuid literal(const char (&text)[37]) {
        Bytes b{};
        int pos = 0;
        for (int i = 0; i < 36; ++i) {
            char c = text[i];
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != '-') throw "hyphen expected";
                continue;
            }
            int v = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : throw "hex digit expected";
            b[pos / 2] = static_cast<std::uint8_t>(b[pos / 2] | (pos % 2 == 0 ? v << 4 : v));
            ++pos;
        }
        return Uuid(b);
    }

    const Bytes& bytes() const { return bytes_; }

    // The 16-bit assigned number when this UUID is on the Bluetooth base UUID.
    std::optional<std::uint16_t> short_id() const;

    std::string to_string() const;
    // "0x2a19" for UUIDs on the base UUID, otherwise the 36-character form.
    std::string to_short_string() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// "[a, b]" with each UUID in its 36-character form; "[]" when empty.
std::string uuid_list(std::span<const Uuid> uuids);

}  // namespace qn::ble
