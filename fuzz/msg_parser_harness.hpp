// The stream parser fuzz targets' common body (fuzz_msg_parser for short streams,
// fuzz_msg_parser_long for long ones): random chunks go to a stream parser of the family picked by
// the first input byte, and the same chunks to a twin that appends every chunk to its held bytes
// before reading it: the parser, which reads chunks in place, must log the same lines, publish the
// same messages and hold the same bytes as the twin after every chunk.
//
// Input: [family selector] [flags] [stream...]
//   flags bit 0: fix up the checksum of every claimed frame in the stream before feeding it, so
//                that damaged headers and payloads get past the CRC and reach the family
//                decoders; every published message is also written as JSON and debug text;
//   flags bit 1: log at Trace (exercises every log line's formatting) instead of Off;
//   flags bits 2..7: seed of the chunk sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "proto/family_decoders.hpp"
#include "proto/msg_parser.hpp"
#include "proto/parsed_message.hpp"
#include "utils/crc.hpp"

namespace fuzz_targets::msg_parser {

using namespace qn;
using namespace qn::proto;

struct Line {
    log::Level level;
    std::string message;
    bool operator==(const Line&) const = default;
};

// Keeps every line logged while `lines` is set (which also touches the whole text, so a bad
// formatter shows up under the sanitizers).
struct CaptureSink : log::Sink {
    std::vector<Line>* lines = nullptr;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        if (lines != nullptr) lines->push_back(Line{r.level, std::string(r.message)});
    }
};

inline constexpr MsgType kFamilies[] = {MsgType::Kesto, MsgType::Sondral, MsgType::Corvane, MsgType::Pallowen,
                                        MsgType::Vesk,  MsgType::Fendrel, MsgType::Quendar};

inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Writes a correct checksum into every frame whose header is held and whose claimed length fits.
inline void fix_checksums(std::vector<std::uint8_t>& s, const FrameHeader& h) {
    const auto prefix = h.prefix();
    if (prefix.empty() || h.header_len < h.prefix_len + 2u || (h.header_version == 0 && h.header_len < 8)) return;
    for (std::size_t i = 0; i + h.header_len <= s.size(); ++i) {
        if (std::memcmp(s.data() + i, prefix.data(), prefix.size()) != 0) continue;
        const std::uint8_t* p = s.data() + i;
        if (h.header_version == 0) {
            const std::size_t n = (std::size_t{p[6]} << 8) | p[7];
            const std::size_t len = h.header_len + n + (4 - (h.header_len + n) % 4) % 4 + 4;
            if (i + len > s.size()) continue;
            const std::uint32_t crc = utils::crc32_words(std::span<const std::uint8_t>(p, len - 4));
            for (int k = 0; k < 4; ++k) s[i + len - 4 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        } else {
            const std::size_t n = std::size_t{p[h.prefix_len]} | (std::size_t{p[h.prefix_len + 1]} << 8);
            const std::size_t len = h.header_len + n + 2;
            if (i + len > s.size()) continue;
            const std::uint16_t crc = utils::crc16_modbus(std::span<const std::uint8_t>(p, len - 2));
            s[i + len - 2] = static_cast<std::uint8_t>(crc);
            s[i + len - 1] = static_cast<std::uint8_t>(crc >> 8);
        }
    }
}

inline int run(const std::uint8_t* data, std::size_t size) {
    static CaptureSink* const sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        log::install_sink(std::move(owned));
        return raw;
    }();
    if (size < 2) return 0;

    const MsgType type = kFamilies[data[0] % std::size(kFamilies)];
    const std::uint8_t flags = data[1];
    log::set_max_level((flags & 2) ? log::LevelFilter::Trace : log::LevelFilter::Off);
    std::vector<std::uint8_t> stream(data + 2, data + size);
    if (flags & 1) fix_checksums(stream, frame_header(type));

    // Each publishes the debug text of its messages into its own list.
    std::vector<std::string> published, twin_published;
    const auto publisher = [](std::vector<std::string>& into) {
        return [&into](const std::string& id, ParsedMessage&& m) {
            require(id == "fuzz");
            auto json = to_json(m);
            if (json.ok()) require(!json.value().empty() && json.value().front() == '{');
            into.push_back(debug_text(m));
            require(!into.back().empty());
        };
    };
    MsgParser parser = make_msg_parser("fuzz", type, publisher(published));
    MsgParser twin = make_msg_parser("fuzz", type, publisher(twin_published));
    twin.set_read_in_place(false);
    std::vector<Line> lines, twin_lines;

    std::uint32_t rng = (flags >> 2) * 2654435761u + 1;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        rng = rng * 1103515245u + 12345u;
        std::size_t n = 1 + (rng >> 16) % 97;
        if ((rng >> 8) % 7 == 0) n = 1 + (rng >> 12) % 4096;
        // Now and then all the rest at once, as Python may hand any length to receive_data: a
        // long rest overflows the buffer.
        if ((rng >> 4) % 61 == 0) n = stream.size() - pos;
        n = std::min(n, stream.size() - pos);
        // The chunk is a copy of its own, so that reading past it shows up under the sanitizers.
        const std::vector<std::uint8_t> chunk(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                                              stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        sink->lines = &lines;
        parser.receive_data(chunk);
        sink->lines = &twin_lines;
        twin.receive_data(chunk);
        sink->lines = nullptr;
        require(lines == twin_lines);
        require(published == twin_published);
        lines.clear();
        twin_lines.clear();
        published.clear();
        twin_published.clear();

        const auto& f = parser.frames();
        const auto& t = twin.frames();
        require(f.expected_length() == t.expected_length());
        require(f.buffer().size() == t.buffer().size() &&
                std::equal(f.buffer().begin(), f.buffer().end(), t.buffer().begin()));
        require(f.buffer().size() <= BUFFER_MAX_SIZE);
        if (f.expected_length() != 0) {
            // A known frame length describes the frame at the start of the buffer.
            require(f.buffer().size() >= f.header_prefix().size());
            require(std::memcmp(f.buffer().data(), f.header_prefix().data(), f.header_prefix().size()) == 0);
            require(f.expected_length() > f.buffer().size());
        }
        // Clones start from the same state and must cope with it too. A clone shares the
        // parser's publish hook: what it publishes is no part of the next comparison.
        if ((rng >> 20) % 64 == 0) {
            auto clone = parser.clone();
            const std::uint8_t one = 0x51;
            clone.receive_data(std::span<const std::uint8_t>(&one, 1));
            published.clear();
        }
    }
    return 0;
}

}  // namespace fuzz_targets::msg_parser
