/*
 * Parses DNS and mDNS packets into a Message and encodes question-only queries. A Reader keeps one
 * cursor over the whole packet. Questions and then the answer, authority and additional records
 * are read in that order, each starting where the previous one ended. Names are turned from labels
 * into escaped dotted text by join_labels, and split_name turns such text back into labels. Record
 * data is decoded for A, AAAA, PTR, SRV and TXT records. Names inside record data are read from
 * the whole packet, because compression pointers are offsets from its start.
 */
#include "utils/dns_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qn::utils::dns {
namespace {

// Six big-endian 16-bit fields: id, flags and the four section counts.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameOctets = 255;  // wire length, length bytes and root included
constexpr std::size_t kMaxLabel = 63;

// Each read checks bounds first; a read that fails returns a "truncated" error and leaves the
// position unchanged.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return packet_.size() - pos_; }

    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    Result<std::uint16_t> u16(const char* what) {
        if (remaining() < 2) return truncated(what);
        std::uint16_t v = static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32(const char* what) {
        if (remaining() < 4) return truncated(what);
        std::uint32_t v = (std::uint32_t{packet_[pos_]} << 24) | (std::uint32_t{packet_[pos_ + 1]} << 16) |
                          (std::uint32_t{packet_[pos_ + 2]} << 8) | std::uint32_t{packet_[pos_ + 3]};
        pos_ += 4;
        return v;
    }

    // A possibly compressed name starting at the current position; the position moves past the
    // name's bytes in place (a pointer counts two bytes, what it points to is read elsewhere).
    Result<std::string> name() {
        std::vector<std::string> labels;
        // The wire length counts a length byte per label plus the root byte; "a.bc." is 1 + (1+1)
        // + (1+2) = 6 octets.
        std::size_t octets = 1;  // the root's zero byte
        std::size_t at = pos_;
        std::optional<std::size_t> resume;  // where the reader goes on after the first pointer
        // Every pointer must point before the place it was found, so each jump moves strictly
        // backwards and the walk ends.
        std::size_t limit = pos_;
        for (;;) {
            if (at >= packet_.size()) return Error(fmt::format("truncated name at offset {}", at));
            const std::uint8_t len = packet_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= packet_.size()) return Error(fmt::format("truncated name pointer at offset {}", at));
                const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | packet_[at + 1];
                // The target must lie before the pointer and before every earlier target. This
                // makes the jumps strictly decrease, so a pointer loop ends in an error rather
                // than running forever.
                if (target >= limit || target >= at) {
                    return Error(fmt::format("name pointer at offset {} does not point backwards", at));
                }
                // Only the first pointer sets the resume point, since that is where the name's
                // bytes end in the reading order.
                if (!resume) resume = at + 2;
                limit = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return Error(fmt::format("unsupported label type at offset {}", at));
            if (len == 0) {
                // The cursor moves past the terminating zero, or past the first pointer if there
                // was one.
                pos_ = resume ? *resume : at + 1;
                return join_labels(labels);
            }
            if (at + 1 + len > packet_.size()) return Error(fmt::format("truncated label at offset {}", at));
            octets += 1 + len;
            // The error reports pos_, the name's start, not the offset of the label that
            // overflowed.
            if (octets > kMaxNameOctets) return Error(fmt::format("name longer than 255 octets at offset {}", pos_));
            // Labels keep their raw bytes, dots included; join_labels escapes these.
            labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), len);
            at += 1 + len;
        }
    }

    // Returns a view into the packet without copying, so it is valid only while the packet is.
    Result<std::span<const std::uint8_t>> bytes(std::size_t n, const char* what) {
        if (remaining() < n) return truncated(what);
        auto out = packet_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // The target is not checked; callers pass only positions they have already read.
    void seek(std::size_t pos) { pos_ = pos; }

private:
    Error truncated(const char* what) const { return Error(fmt::format("truncated {} at offset {}", what, pos_)); }

    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

// TXT data is a run of length-prefixed strings, and each string is split at its first '='. The
// byte 3 followed by "a=b" gives key "a" and value "b". "a" alone gives no value, unlike "a=",
// which gives an empty value. On an overrun, status is set to the error and nothing is returned.
std::vector<TxtEntry> parse_txt(std::span<const std::uint8_t> data, Result<void>& status) {
    std::vector<TxtEntry> entries;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t len = data[at];
        if (at + 1 + len > data.size()) {
            status = Error("TXT string runs past its record");
            return {};
        }
        auto text = data.subspan(at + 1, len);
        at += 1 + len;
        if (text.empty()) continue;  // an empty string carries no property
        auto eq = std::find(text.begin(), text.end(), std::uint8_t{'='});
        TxtEntry entry;
        entry.key.assign(text.begin(), eq);
        if (eq != text.end()) entry.value.emplace(eq + 1, text.end());
        if (entry.key.empty()) continue;  // "=value" has no key and is ignored
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<Record> parse_record(Reader& r) {
    const std::size_t start = r.pos();
    Record rec;
    auto name = r.name();
    if (!name) return name.error();
    rec.name = std::move(name).value();
    auto type = r.u16("record type");
    if (!type) return type.error();
    auto klass = r.u16("record class");
    if (!klass) return klass.error();
    auto ttl = r.u32("record TTL");
    if (!ttl) return ttl.error();
    auto rdlength = r.u16("record data length");
    if (!rdlength) return rdlength.error();
    rec.type = type.value();
    // The class's top bit is the mDNS cache-flush flag, removed so that klass holds the plain
    // class.
    rec.klass = klass.value() & 0x7FFF;
    rec.cache_flush = (klass.value() & 0x8000) != 0;
    rec.ttl = ttl.value();
    const std::size_t data_start = r.pos();
    auto data = r.bytes(rdlength.value(), "record data");
    if (!data) return data.error();
    const std::size_t data_end = r.pos();
    // The error reports the offset where the record starts, not where its data starts.
    auto layout_error = [&](const char* what) {
        return Error(fmt::format("malformed {} record at offset {}", what, start));
    };
    switch (rec.type) {
        case kTypeA: {
            if (data.value().size() != 4) return layout_error("A");
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), data.value().data(), 4);
            rec.data = asio::ip::address_v4(b);
            break;
        }
        case kTypeAaaa: {
            if (data.value().size() != 16) return layout_error("AAAA");
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), data.value().data(), 16);
            rec.data = asio::ip::address_v6(b);
            break;
        }
        case kTypePtr: {
            // The name is re-read from the whole packet so that its compression pointers can reach
            // earlier records. It must end exactly at the record's declared end.
            r.seek(data_start);
            auto target = r.name();
            if (!target) return target.error();
            if (r.pos() != data_end) return layout_error("PTR");
            rec.data = std::move(target).value();
            break;
        }
        case kTypeSrv: {
            r.seek(data_start);
            SrvData srv;
            auto priority = r.u16("SRV priority");
            // Each field is read only if the previous one succeeded. The pos check catches an
            // rdlength under 6, where the fields would run into the next record.
            auto weight = priority ? r.u16("SRV weight") : Result<std::uint16_t>(priority.error());
            auto port = weight ? r.u16("SRV port") : Result<std::uint16_t>(weight.error());
            if (!port || r.pos() > data_end) return layout_error("SRV");
            srv.priority = priority.value();
            srv.weight = weight.value();
            srv.port = port.value();
            auto target = r.name();
            if (!target) return target.error();
            if (r.pos() != data_end) return layout_error("SRV");
            srv.target = std::move(target).value();
            rec.data = std::move(srv);
            break;
        }
        case kTypeTxt: {
            Result<void> status;
            auto entries = parse_txt(data.value(), status);
            if (!status) return status.error();
            rec.data = std::move(entries);
            break;
        }
        // Other types keep the default data; their bytes are skipped by the seek below.
        default:
            break;
    }
    // The next record starts right after this record's declared data, whatever the decoding above
    // read.
    r.seek(data_end);
    return rec;
}

// Stops at the first failing record; records already parsed stay in out.
Result<void> parse_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
    for (std::uint16_t i = 0; i < count; ++i) {
        auto rec = parse_record(r);
        if (!rec) return rec.error();
        out.push_back(std::move(rec).value());
    }
    return {};
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Only ASCII letters are folded; bytes from 0x80 up are kept as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Dots and backslashes inside labels are escaped so that split_name gives the labels back. Every
// label ends in '.', so {"a.b","local"} gives "a\.b.local.", and no labels give ".".
std::string join_labels(const std::vector<std::string>& labels) {
    if (labels.empty()) return ".";
    std::string out;
    for (const auto& label : labels) {
        for (char c : label) {
            if (c == '.' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('.');
    }
    return out;
}

// Reverses join_labels. A backslash takes the next character literally, and the final dot may be
// left out. "a\.b.local" gives {"a.b","local"}. A leading dot or ".." is an error, while "" and
// "." give no labels.
Result<std::vector<std::string>> split_name(std::string_view name) {
    std::vector<std::string> labels;
    if (name == "." || name.empty()) return labels;
    std::string current;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            if (i + 1 >= name.size()) return Error("name ends with a lone backslash");
            current.push_back(name[++i]);
        } else if (c == '.') {
            if (current.empty()) return Error(fmt::format("empty label in name \"{}\"", name));
            labels.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) labels.push_back(std::move(current));  // a name written without the final dot
    return labels;
}

// Compares the text form, ignoring ASCII case only. Names written with and without the final dot,
// or escaped differently, count as different.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Lowercases in the same way as same_name, so names that same_name finds equal get equal keys.
std::string name_key(std::string_view name) {
    std::string out(name);
    for (auto& c : out) c = lower(c);
    return out;
}

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHeaderSize) return Error(fmt::format("packet of {} bytes is shorter than a header", packet.size()));
    Reader r(packet);
    Message msg;
    // The size check above guarantees that these six header reads succeed, so value() is taken
    // without testing.
    msg.id = r.u16("header").value();
    msg.flags = r.u16("header").value();
    const std::uint16_t qd = r.u16("header").value();
    const std::uint16_t an = r.u16("header").value();
    const std::uint16_t ns = r.u16("header").value();
    const std::uint16_t ar = r.u16("header").value();
    for (std::uint16_t i = 0; i < qd; ++i) {
        Question q;
        auto name = r.name();
        if (!name) return name.error();
        auto type = r.u16("question type");
        if (!type) return type.error();
        auto klass = r.u16("question class");
        if (!klass) return klass.error();
        q.name = std::move(name).value();
        q.type = type.value();
        q.klass = klass.value() & 0x7FFF;
        // In a question, the class's top bit is the mDNS unicast-response request.
        q.unicast_response = (klass.value() & 0x8000) != 0;
        msg.questions.push_back(std::move(q));
    }
    // Bytes left over after the last counted record are not examined.
    if (auto s = parse_records(r, an, msg.answers); !s) return s.error();
    if (auto s = parse_records(r, ns, msg.authorities); !s) return s.error();
    if (auto s = parse_records(r, ar, msg.additionals); !s) return s.error();
    return msg;
}

// The header is zero apart from the question count in bytes 4 and 5, so the id and flags are 0.
// Names are written without compression: "local." becomes 5, "local", 0.
Result<std::vector<std::uint8_t>> encode_query(const std::vector<Question>& questions) {
    // The count must fit the 16-bit header field.
    if (questions.size() > 0xFFFF) return Error("too many questions");
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
    out[5] = static_cast<std::uint8_t>(questions.size() & 0xFF);
    for (const auto& q : questions) {
        auto labels = split_name(q.name);
        if (!labels) return labels.error();
        std::size_t octets = 1;
        for (const auto& label : labels.value()) {
            // An empty label cannot reach this point, because split_name rejects it.
            if (label.size() > kMaxLabel) return Error(fmt::format("label longer than 63 octets in \"{}\"", q.name));
            octets += 1 + label.size();
            // Octets are counted as in Reader::name, root byte included, so the limit matches what
            // the parser accepts.
            if (octets > kMaxNameOctets) return Error(fmt::format("name longer than 255 octets: \"{}\"", q.name));
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        out.push_back(0);
        put_u16(out, q.type);
        put_u16(out, static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    return out;
}

}  // namespace qn::utils::dns
