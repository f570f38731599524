// Shared fixtures of the frame-layer tests: a capturing log sink (installed once per process),
// a fake decoded message, and frame writers that follow the byte layouts independently of
// MsgBuilder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "core/log.hpp"
#include "proto/msg_parser.hpp"
#include "utils/crc.hpp"

namespace qn::test {

using Bytes = std::vector<std::uint8_t>;

inline CaptureSink& capture() { return capture_sink(); }


inline constexpr std::string_view kParserTarget = "qn_device_sdk::proto::msg_parser";

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame laid out for `type` from its header table entry, with a correct checksum.
inline Bytes make_frame(proto::MsgType type, const Bytes& payload, std::uint8_t source, std::uint8_t destination) {
    const proto::FrameHeader& h = proto::frame_header(type);
    Bytes f(h.prefix().begin(), h.prefix().end());
    const auto n = payload.size();
    if (h.header_version == 0) {
        f.push_back(destination);
        f.push_back(source);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
        f.insert(f.end(), payload.begin(), payload.end());
        while (f.size() % 4 != 0) f.push_back(0);
        const std::uint32_t crc = utils::crc32_words(f);
        for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(crc >> s));
        return f;
    }
    f.push_back(static_cast<std::uint8_t>(n));
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    if (h.header_version == 2) {
        f.push_back(source);
        f.push_back(destination);
        f.push_back(0);  // payload version
    }
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = utils::crc16_modbus(f);
    f.push_back(static_cast<std::uint8_t>(crc));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

struct FakeMessage {
    proto::FrameInfo info;
    Bytes payload;
};

struct Published {
    std::string device_id;
    FakeMessage message;
};

using FakeParser = proto::BasicMsgParser<FakeMessage>;

}  // namespace qn::test
