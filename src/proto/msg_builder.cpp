/*
 * Wraps encoded payloads in outgoing frames. The constructor fixes the header prefix and version
 * from the message type; build_frame then lays out the length, module bytes, payload and checksum
 * for that version. published_header lets callers share one builder per slot, made lock-free on
 * first use.
 */
#include "proto/msg_builder.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "utils/crc.hpp"

namespace qn::proto {
namespace {
constexpr std::string_view kLogTarget = "qn_device_sdk::proto::msg_builder";

bool is_version2(MsgType t) { return t == MsgType::Sondral || t == MsgType::Kesto; }
}  // namespace

MsgBuilder::MsgBuilder(MsgType msg_type) : msg_type_(msg_type) {
    // Sondral and Kesto take header version 2; every other type takes version 0.
    if (is_version2(msg_type)) {
        // The last prefix byte is the type's own number, which project_id also reports for these
        // two types.
        header_prefix_ = {'Q', 'V', 'L', 'T', 0x02, to_underlying(msg_type)};
        header_version_ = 2;
    } else {
        header_prefix_ = {'Q', 'd', 'X', 'P'};
        header_version_ = 0;
    }
    QN_DEBUG("BuilderType: {}, Project ID: 0x{:02x}, Header version: {}, header_prefix: {}",
             msg_type_, project_id(), header_version_, debug_fmt::byte_list(header_prefix_));
}

std::uint8_t MsgBuilder::project_id() const {
    return is_version2(msg_type_) ? to_underlying(msg_type_) : to_underlying(MsgType::Corvane);
}

std::vector<std::uint8_t> MsgBuilder::build_frame(std::span<const std::uint8_t> payload,
                                                  std::uint8_t source_module,
                                                  std::uint8_t destination_module) const {
    // The length field is 16 bits wide, so 65,535 is the largest payload it can hold.
    if (payload.size() > 0xFFFF) {
        throw std::length_error(fmt::format(
            "payload of {} bytes does not fit the 16-bit length field of a frame", payload.size()));
    }
    const auto n = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> frame;
    if (header_version_ == 2) {
        // The 5 covers the two length bytes, source, destination and payload version; the 2 is the
        // CRC.
        frame.reserve(header_prefix_.size() + 5 + payload.size() + 2);
        frame.assign(header_prefix_.begin(), header_prefix_.end());
        frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(n >> 8));
        frame.push_back(source_module);
        frame.push_back(destination_module);
        frame.push_back(payload_version_);
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The CRC covers the whole frame so far, header included.
        const std::uint16_t crc = utils::crc16_modbus(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        // For example, a 5-byte payload gets 3 zero bytes and an 8-byte payload gets none. With
        // the 8-byte header, the CRC input is then a multiple of 4.
        const std::size_t padding = (4 - payload.size() % 4) % 4;
        frame.reserve(8 + payload.size() + padding + 4);
        frame.assign(header_prefix_.begin(), header_prefix_.end());
        frame.push_back(destination_module);
        frame.push_back(source_module);
        frame.push_back(static_cast<std::uint8_t>(n >> 8));
        frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.insert(frame.end(), padding, 0);
        const std::uint32_t crc = utils::crc32_words(frame);
        for (int shift = 24; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(crc >> shift));
        }
    }
    return frame;
}

const MsgBuilder& published_header(std::atomic<const MsgBuilder*>& slot, MsgType msg_type) {
    const MsgBuilder* current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* fresh = new MsgBuilder(msg_type);
    // If another thread published first, compare_exchange loads its builder into current, and ours
    // is deleted.
    if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *fresh;
    }
    delete fresh;
    return *current;
}

}  // namespace qn::proto
