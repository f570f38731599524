// The product or protocol family a byte stream belongs to, and the frame header each family uses.
//
// `MsgType` is the one key from which a parser or a builder derives its frame header: the magic
// and prefix bytes, the header version, the project id, the header length and whether a family
// decoder exists for checked payloads. The values are explicit and not in declaration order
// (`Quendar` = 2 is declared seventh, and no member has the value 14).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace qn::proto {

enum class MsgType : std::uint8_t {
    Fendrel = 0,
    Pallowen = 1,
    Trevalin = 3,
    TrevalinV1_5 = 4,
    Ostrell = 5,
    OstrellV2 = 6,
    Quendar = 2,
    Vesk = 7,
    JUX = 8,
    Mirrel = 9,
    Corvane = 10,
    Sondral = 11,
    Kesto = 12,
    Ambrel = 13,
    Lirrow = 15,
    Zephal = 16,
};

struct MsgTypeMember {
    std::string_view name;
    MsgType value;
};

// Every member in declaration order; the Python enumeration class lists its attributes in this
// order and the value width is that of `std::underlying_type_t<MsgType>` (8 bits, unsigned).
inline constexpr std::array<MsgTypeMember, 16> MSG_TYPE_MEMBERS{{
    {"Fendrel", MsgType::Fendrel},
    {"Pallowen", MsgType::Pallowen},
    {"Trevalin", MsgType::Trevalin},
    {"TrevalinV1_5", MsgType::TrevalinV1_5},
    {"Ostrell", MsgType::Ostrell},
    {"OstrellV2", MsgType::OstrellV2},
    {"Quendar", MsgType::Quendar},
    {"Vesk", MsgType::Vesk},
    {"JUX", MsgType::JUX},
    {"Mirrel", MsgType::Mirrel},
    {"Corvane", MsgType::Corvane},
    {"Sondral", MsgType::Sondral},
    {"Kesto", MsgType::Kesto},
    {"Ambrel", MsgType::Ambrel},
    {"Lirrow", MsgType::Lirrow},
    {"Zephal", MsgType::Zephal},
}};

constexpr std::uint8_t to_underlying(MsgType t) { return static_cast<std::uint8_t>(t); }

// The member name ("Sondral"); the text form used in log lines and parse error texts.
constexpr std::string_view msg_type_name(MsgType t) {
    for (const auto& m : MSG_TYPE_MEMBERS) {
        if (m.value == t) return m.name;
    }
    return "?";
}

// The member with this value; none for 14, for values above 16 and for negative values.
constexpr std::optional<MsgType> msg_type_from_value(std::int64_t value) {
    for (const auto& m : MSG_TYPE_MEMBERS) {
        if (static_cast<std::int64_t>(m.value) == value) return m.value;
    }
    return std::nullopt;
}

// How a stream parser of a type recognises and takes apart its frames.
struct FrameHeader {
    MsgType msg_type;
    std::uint8_t header_version;  // 0, 1 or 2
    std::uint8_t project_id;      // the type's value
    std::array<std::uint8_t, 7> prefix_bytes;
    std::uint8_t prefix_len;      // bytes of `prefix_bytes` in use
    std::uint8_t header_len;      // bytes from the first magic byte to the first payload byte
    bool has_decoder;             // a family decoder exists (Corvane, Sondral, Kesto)

    constexpr std::span<const std::uint8_t> prefix() const {
        return std::span<const std::uint8_t>(prefix_bytes.data(), prefix_len);
    }
};

namespace detail {
constexpr FrameHeader qvlt(MsgType t, std::uint8_t version, bool extra_01, std::uint8_t header_len,
                           bool has_decoder) {
    const auto id = to_underlying(t);
    FrameHeader h{t, version, id, {'Q', 'V', 'L', 'T', version, id, 0}, 6, header_len, has_decoder};
    if (extra_01) {
        h.prefix_bytes[6] = 0x01;
        h.prefix_len = 7;
    }
    return h;
}
}  // namespace detail

// The header of every type, indexed by the type's value (index 14 is unused and never returned).
inline constexpr std::array<FrameHeader, 17> FRAME_HEADERS{{
    detail::qvlt(MsgType::Fendrel, 0, false, 0, false),
    detail::qvlt(MsgType::Pallowen, 1, false, 8, false),
    detail::qvlt(MsgType::Quendar, 2, true, 12, false),
    detail::qvlt(MsgType::Trevalin, 1, false, 8, false),
    detail::qvlt(MsgType::TrevalinV1_5, 1, false, 8, false),
    detail::qvlt(MsgType::Ostrell, 1, false, 8, false),
    detail::qvlt(MsgType::OstrellV2, 1, false, 8, false),
    detail::qvlt(MsgType::Vesk, 2, true, 12, false),
    detail::qvlt(MsgType::JUX, 2, true, 12, false),
    detail::qvlt(MsgType::Mirrel, 2, true, 12, false),
    FrameHeader{MsgType::Corvane, 0, 10, {'Q', 'd', 'X', 'P', 0, 0, 0}, 4, 8, true},
    detail::qvlt(MsgType::Sondral, 2, false, 11, true),
    detail::qvlt(MsgType::Kesto, 2, false, 11, true),
    detail::qvlt(MsgType::Ambrel, 2, true, 12, false),
    FrameHeader{},  // 14: no member
    detail::qvlt(MsgType::Lirrow, 2, true, 12, false),
    detail::qvlt(MsgType::Zephal, 2, true, 12, false),
}};

constexpr const FrameHeader& frame_header(MsgType t) { return FRAME_HEADERS[to_underlying(t)]; }

}  // namespace qn::proto

template <>
struct fmt::formatter<qn::proto::MsgType> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(qn::proto::MsgType t, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(qn::proto::msg_type_name(t), ctx);
    }
};
