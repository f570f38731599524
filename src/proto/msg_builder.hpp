// Frame header object with which the message builders frame their encoded payloads.
//
// `Sondral` and `Kesto` builders write header version 2 ("QVLT", 02, project id); every other type
// gets the hand's header version 0 ("QdXP" alone, project id 10). Only Corvane, Sondral and Kesto
// builders are made, so every frame the system writes is one its parsers read.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/msg_type.hpp"

namespace qn::proto {

class MsgBuilder {
public:
    // Logs at Debug, target qn_device_sdk::proto::msg_builder,
    // "BuilderType: {}, Project ID: 0x{:02x}, Header version: {}, header_prefix: {:?}".
    explicit MsgBuilder(MsgType msg_type);

    const std::vector<std::uint8_t>& header_prefix() const { return header_prefix_; }
    MsgType msg_type() const { return msg_type_; }
    std::uint8_t header_version() const { return header_version_; }
    std::uint8_t payload_version() const { return payload_version_; }
    // 0x0b for Sondral, 0x0c for Kesto, 0x0a for every other type.
    std::uint8_t project_id() const;

    // The whole frame around `payload`:
    //  version 2: prefix, length (16-bit LE), source, destination, payload version, payload,
    //             CRC-16/MODBUS of everything before it (LE).
    //  version 0: "QdXP", destination, source, length (16-bit BE), payload, zero padding to a
    //             multiple of 4, crc32_words of everything before it (BE).
    // Throws std::length_error for a payload longer than 65,535 bytes (it would not fit the
    // length field); nothing in the system builds one.
    std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> payload,
                                          std::uint8_t source_module,
                                          std::uint8_t destination_module) const;

private:
    std::vector<std::uint8_t> header_prefix_;
    MsgType msg_type_;
    std::uint8_t header_version_;
    std::uint8_t payload_version_ = 0;
};

// The frame header a device family uses for every request: made on first use, published in
// `slot`, never replaced and never destroyed (runtime threads build frames until the process has
// ended).
//
// Making a MsgBuilder logs a Debug record, and a record can wait for the interpreter lock. Under a
// function-local static's initialisation guard, a second Python thread making its first request
// would wait on the guard while holding the interpreter lock, and the first thread could never
// finish its record. So the header is published lock-free instead: a racing first caller may make
// (and log) a header of its own that loses the race and is dropped; every frame uses the winner.
const MsgBuilder& published_header(std::atomic<const MsgBuilder*>& slot, MsgType msg_type);

}  // namespace qn::proto
