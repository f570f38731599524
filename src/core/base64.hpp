// Standard base64 (RFC 4648 alphabet "A-Za-z0-9+/") with "=" padding, as the JSON forms of
// messages write byte strings. An empty input gives the empty text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qn::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Appends the encoding of `bytes` to `out` (for writers that build one text).
void encode_into(std::span<const std::uint8_t> bytes, std::string& out);

inline std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
}

}  // namespace qn::base64
