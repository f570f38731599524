/*
 * Encodes bytes as standard padded base64, writing straight into the caller's string.
 */
#include "core/base64.hpp"

namespace qn::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void encode_into(std::span<const std::uint8_t> bytes, std::string& out) {
    // Grow once and write in place: the JSON writer calls this for every byte field of every
    // message, so no per-character capacity checks.
    const std::size_t at = out.size();
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + at;
    std::size_t i = 0;
    // Full groups pack three bytes into 24 bits, read out as four 6-bit alphabet indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                std::uint32_t{bytes[i + 2]};
        p[0] = kAlphabet[(v >> 18) & 63];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = kAlphabet[(v >> 6) & 63];
        p[3] = kAlphabet[v & 63];
        p += 4;
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte yields two characters and two '='; two leftover bytes yield three
    // characters and one '='; with none left nothing more is written, so empty input appends
    // nothing.
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        p[0] = kAlphabet[(v >> 18) & 63];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = '=';
        p[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        p[0] = kAlphabet[(v >> 18) & 63];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = kAlphabet[(v >> 6) & 63];
        p[3] = '=';
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    encode_into(bytes, out);
    return out;
}

}  // namespace qn::base64
