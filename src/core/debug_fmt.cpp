/*
 * Builds the shared debug texts: quoted strings with control characters escaped, bracketed decimal
 * or hex byte lists, and durations scaled to one unit with an exact decimal fraction.
 */
#include "core/debug_fmt.hpp"

namespace qn::debug_fmt {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto u = static_cast<unsigned char>(c);
        // U+0080..U+009F (UTF-8 C2 80..C2 9F) are control characters too, and text read from a
        // device byte by byte as Latin-1 holds them whenever a byte is 0x80..0x9f.
        if (u == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}", bytes[i]);
    }
    out += "]";
    return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{:02x}", bytes[i]);
    }
    out += "]";
    return out;
}

namespace {

// Writes the fraction one digit at a time, with divisor starting at a tenth of the unit, and stops
// once the remainder is zero, so no trailing zeros appear; 12 ms plus 1 ns is integer 12, fraction
// 1, divisor 100000, giving 12.000001ms.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor, const char* unit) {
    std::string out = std::to_string(integer);
    if (fraction > 0) {
        out.push_back('.');
        while (fraction > 0 && divisor > 0) {
            out.push_back(static_cast<char>('0' + fraction / divisor));
            fraction %= divisor;
            divisor /= 10;
        }
    }
    return out + unit;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
    constexpr std::uint64_t kPerSecond = 1'000'000'000, kPerMilli = 1'000'000, kPerMicro = 1'000;
    const std::uint64_t total = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    const std::uint64_t secs = total / kPerSecond, nanos = total % kPerSecond;
    // For 1.5 s, secs is 1 and nanos 500000000, giving 1.5s; below a second the milli or micro
    // test picks the unit, and anything under 1000 ns prints in whole ns.
    if (secs > 0) return decimal(secs, nanos, kPerSecond / 10, "s");
    if (nanos >= kPerMilli) return decimal(nanos / kPerMilli, nanos % kPerMilli, kPerMilli / 10, "ms");
    if (nanos >= kPerMicro) return decimal(nanos / kPerMicro, nanos % kPerMicro, kPerMicro / 10, "\u00b5s");
    return decimal(nanos, 0, 1, "ns");
}

}  // namespace qn::debug_fmt
