#include "proto/msg_parser.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "utils/crc.hpp"

namespace qn::proto {
namespace {
constexpr std::string_view kLogTarget = "qn_device_sdk::proto::msg_parser";
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Whether frames of this header can be taken apart without reading outside the header: the
// length field (and for version 0 the module bytes 4 and 5) must lie inside it. Fendrel's entry
// (header length 0, shorter than its own prefix) has no frame format.
bool frames_readable(const FrameHeader& h) {
    if (h.prefix_len == 0 || h.prefix_len > h.header_len) return false;
    switch (h.header_version) {
        case 0: return h.header_len >= 8;
        case 1: return h.header_len >= h.prefix_len + 2u;
        case 2: return h.header_len >= h.prefix_len + 2u && h.header_len >= 3;
        default: return false;
    }
}

FrameHeader header_of(MsgType t) {
    FrameHeader h = frame_header(t);
    h.msg_type = t;
    h.project_id = to_underlying(t);
    return h;
}

std::string unknown_proto_type(MsgType t) { return fmt::format("UnknownProtoType({})", t); }

}  // namespace

namespace detail {
void log_decoded_message(const std::string& json) { QN_DEBUG("Decoded message: {}", json); }

bool decoded_message_shown() {
    if (!::qn::log::level_passes(::qn::log::Level::Debug)) return false;
    const ::qn::log::Sink* sink = ::qn::log::installed_sink();
    return sink != nullptr && sink->enabled(::qn::log::Level::Debug, kLogTarget);
}
}  // namespace detail

FrameLoop::FrameLoop(MsgType msg_type)
    : parser_type_(msg_type), header_(header_of(msg_type)), frames_readable_(frames_readable(header_)) {
    buffer_.reserve(BUFFER_MAX_SIZE);
    QN_DEBUG("ParserType: {}, Project ID: 0x{:02x}, Header version: {}, header_prefix: {}", parser_type_,
             header_.project_id, header_.header_version, debug_fmt::byte_list(header_.prefix()));
}

FrameLoop::FrameLoop(const FrameLoop& other)
    : parser_type_(other.parser_type_),
      header_(other.header_),
      frames_readable_(other.frames_readable_),
      buffer_(other.buffer().begin(), other.buffer().end()),
      head_(0),
      expected_length_(other.expected_length_),
      padding_(other.padding_),
      read_in_place_(other.read_in_place_) {}

FrameLoop& FrameLoop::operator=(const FrameLoop& other) {
    if (this != &other) {
        FrameLoop copy(other);
        *this = std::move(copy);
    }
    return *this;
}

inline void FrameLoop::consume(std::size_t n) {
    if (!held()) {
        view_ = view_.subspan(std::min(n, view_.size()));
        return;
    }
    head_ += std::min(n, size());
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
        // The held bytes are gone: the chunk's rest is read in place from here on.
        view_ = rest_;
        rest_ = {};
    }
}

void FrameLoop::drain_front(std::size_t n) { consume(n); }

void FrameLoop::compact() {
    if (head_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

// Consumed bytes are moved out only when the new ones would not fit behind them, so that a
// stream of chunks costs one copy of what is held rather than a move of the rest at every call.
void FrameLoop::append(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > buffer_.capacity()) compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Before the loop reads past the held frame: the rest of the chunk joins the held bytes.
void FrameLoop::append_rest() {
    if (rest_.empty()) return;
    append(rest_);
    rest_ = {};
}

// At the end of a call: what is left of a chunk read in place is held for the next one.
void FrameLoop::keep_view() {
    if (!view_.empty()) {
        buffer_.assign(view_.begin(), view_.end());
        head_ = 0;
    }
    view_ = {};
}

std::size_t FrameLoop::find_prefix(std::size_t from) const {
    const auto prefix = header_.prefix();
    const std::size_t n = size();
    const std::uint8_t* base = data();
    if (prefix.empty() || n < prefix.size()) return npos;
    const std::size_t last = n - prefix.size();  // last offset where the prefix can start
    if (from > last) return npos;
    // Frames mostly follow one another: the prefix is first looked for right where the search
    // starts.
    std::size_t k = 0;
    while (k < prefix.size() && base[from + k] == prefix[k]) ++k;
    if (k == prefix.size()) return from;
    std::size_t i = from;
    while (i <= last) {
        const void* hit = std::memchr(base + i, prefix[0], last - i + 1);
        if (hit == nullptr) return npos;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
        if (std::memcmp(base + i, prefix.data(), prefix.size()) == 0) return i;
        ++i;
    }
    return npos;
}

// Instead of emptying the buffer, keeps its longest tail that is a proper prefix of the header
// prefix ("QVL" at the end of a junk chunk), so a header cut by a read boundary is not lost.
void FrameLoop::keep_partial_prefix_tail() {
    const auto prefix = header_.prefix();
    const std::size_t n = size();
    std::size_t keep = std::min(n, prefix.size() - 1);
    for (; keep > 0; --keep) {
        if (std::memcmp(data() + n - keep, prefix.data(), keep) == 0) break;
    }
    consume(n - keep);
    expected_length_ = 0;
    padding_ = 0;
}

// A frame that failed (no header where one was looked for, a checksum, a decoder): its first
// prefix-length bytes are dropped and the next prefix searched for; see resynchronise().
bool FrameLoop::drop_prefix_and_resynchronise() {
    append_rest();
    consume(header_.prefix_len);
    return resynchronise();
}

// After the first prefix-length bytes were dropped: false when no further prefix is held (the
// loop stops), true when the buffer now starts at the next prefix.
bool FrameLoop::resynchronise() {
    const std::size_t pos = find_prefix(0);
    if (pos == npos) {
        keep_partial_prefix_tail();
        return false;
    }
    consume(pos);
    return true;
}

void FrameLoop::receive_data(std::span<const std::uint8_t> data, const PayloadFn& on_payload) {
    if (data.empty()) {
        QN_ERROR("Data should not be empty");
        return;
    }
    if (size() + data.size() > BUFFER_MAX_SIZE) {
        const std::size_t noted = size();
        buffer_.clear();
        head_ = 0;
        expected_length_ = 0;
        padding_ = 0;
        QN_ERROR("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                 BUFFER_MAX_SIZE, noted, data.size());
        return;
    }
    if (!frames_readable_) {
        // No frame of this type can be taken apart: every byte is dropped as an unknown type.
        buffer_.clear();
        head_ = 0;
        expected_length_ = 0;
        padding_ = 0;
        QN_ERROR("Failed to parse message, error: {}", unknown_proto_type(parser_type_));
        return;
    }
    if (!read_in_place_) {
        append(data);
    } else if (!held()) {
        view_ = data;
    } else if (expected_length_ != 0 && expected_length_ > size() && expected_length_ - size() <= data.size()) {
        const std::size_t missing = expected_length_ - size();
        append(data.first(missing));
        rest_ = data.subspan(missing);
    } else {
        append(data);
    }
    // Should anything throw out of the loop, no view of the caller's chunk outlives the call.
    struct Unview {
        FrameLoop& loop;
        ~Unview() {
            loop.view_ = {};
            loop.rest_ = {};
        }
    } unview{*this};
    run(on_payload);
    append_rest();
    keep_view();
}

void FrameLoop::run(const PayloadFn& on_payload) {
    const std::size_t prefix_len = header_.prefix_len;
    const std::size_t header_len = header_.header_len;
    const std::uint8_t version = header_.header_version;
    const std::size_t checksum_size = version == 0 ? 4 : 2;
    std::size_t found = npos;  // prefix offset already found by the previous pass
    // Asked of the log sink once per call rather than once per frame.
    std::optional<bool> decoded_shown;

    // Each pass either stops or removes at least one byte, so the loop ends.
    for (;;) {
        // A: not even a header's worth of bytes.
        if (size() <= header_len) {
            QN_TRACE("Buffer length: {}", size());
            return;
        }

        if (expected_length_ != 0) {
            // B: the frame found earlier is still incomplete.
            if (expected_length_ > size()) {
                QN_TRACE("Expected length: {}, buffer length: {}", expected_length_, size());
                return;
            }
        } else {
            // C: find the header.
            const std::size_t pos = found != npos ? found : find_prefix(0);
            found = npos;
            if (pos == npos) {
                QN_WARN("Proto header is mismatch, drop the message, buffer: {}", debug_fmt::hex_list(buffer()));
                QN_WARN("header_prefix: {}", debug_fmt::byte_list(header_.prefix()));
                if (!drop_prefix_and_resynchronise()) return;
                goto next_frame;
            }
            if (pos > 0) {
                QN_WARN("Found header at index: {}, unexpected_data: {}", pos,
                        debug_fmt::byte_list(buffer().first(pos)));
                consume(pos);
            }
            // D: the header is not complete yet (it was cut by a read boundary after junk); wait
            // for the rest of it rather than dropping it.
            if (size() < header_len) {
                QN_TRACE("Buffer length: {}", size());
                return;
            }
            // E: frame length from the length field.
            const std::uint8_t* p = data();
            if (version == 0) {
                const std::size_t n = (std::size_t{p[6]} << 8) | p[7];
                padding_ = (4 - (header_len + n) % 4) % 4;
                expected_length_ = header_len + n + padding_ + 4;
            } else {
                const std::size_t n = std::size_t{p[prefix_len]} | (std::size_t{p[prefix_len + 1]} << 8);
                padding_ = 0;
                expected_length_ = header_len + n + 2;
            }
            if (expected_length_ > size()) {
                QN_TRACE("Expected length: {}, buffer length: {}", expected_length_, size());
                return;
            }
        }

        {
            // F: checksum.
            const auto frame = buffer().first(expected_length_);
            const auto covered = frame.first(expected_length_ - checksum_size);
            const std::uint8_t* tail = frame.data() + covered.size();
            bool crc_ok;
            if (version == 0) {
                const std::uint32_t stored = (std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) |
                                             (std::uint32_t{tail[2]} << 8) | std::uint32_t{tail[3]};
                const std::uint32_t calculated = utils::crc32_words(covered);
                crc_ok = stored == calculated;
                if (!crc_ok) {
                    QN_ERROR("CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored, calculated);
                }
            } else {
                const std::uint16_t stored = static_cast<std::uint16_t>(tail[0] | (tail[1] << 8));
                const std::uint16_t calculated = utils::crc16_modbus(covered);
                crc_ok = stored == calculated;
                if (!crc_ok) {
                    QN_ERROR("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                             "expected_length: {}, buffer: {}",
                             stored, calculated, expected_length_, debug_fmt::hex_list(frame));
                }
            }
            if (!crc_ok) {
                QN_ERROR("CRC verification failed");
                if (!drop_prefix_and_resynchronise()) return;
                goto next_frame;
            }
            QN_TRACE("CRC verification passed, buffer: {}", debug_fmt::hex_list(frame));

            // G: hand the payload on.
            const auto payload = frame.subspan(header_len, expected_length_ - padding_ - checksum_size - header_len);
            std::optional<std::string> error;
            if (version == 2) {
                const FrameInfo info{parser_type_, version, frame[header_len - 3], frame[header_len - 2]};
                QN_TRACE("Source module: {}, Destination module: {}, payload: {}", info.source_module,
                         info.destination_module, debug_fmt::byte_list(payload));
                error = header_.has_decoder ? on_payload(info, payload) : unknown_proto_type(parser_type_);
            } else if (version == 1) {
                error = unknown_proto_type(parser_type_);
            } else if (version == 0) {
                if (!decoded_shown) decoded_shown = detail::decoded_message_shown();
                const FrameInfo info{parser_type_, version, frame[5], frame[4], *decoded_shown};
                QN_TRACE("Source module: {}, Destination module: {}, payload: {}, payload_len={}",
                         info.source_module, info.destination_module, debug_fmt::byte_list(payload),
                         payload.size());
                error = header_.has_decoder ? on_payload(info, payload) : unknown_proto_type(parser_type_);
            } else {
                error = fmt::format("UnsupportedHeaderVersion({}, {})", parser_type_, version);
            }

            // H: outcome.
            if (error) {
                QN_ERROR("Failed to parse message, error: {}", *error);
                if (!drop_prefix_and_resynchronise()) return;
            } else {
                consume(expected_length_);
            }
        }

    next_frame:
        // N: look for the next frame.
        expected_length_ = 0;
        padding_ = 0;
        if (size() < prefix_len) return;
        found = find_prefix(0);
        if (found == npos) return;
        QN_TRACE("parsing next message");
    }
}

}  // namespace qn::proto
