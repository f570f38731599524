// DNS messages as multicast DNS uses them: parsing of whole packets (header, questions and the
// records a service browser needs: PTR, SRV, TXT, A, AAAA; other records are kept without their
// data) and encoding of queries.
//
// The parser takes bytes from the network and trusts none of them: every length is checked
// against the packet, name compression pointers may only point backwards (so a loop is
// impossible), names are limited to 255 octets and labels to 63, and a record whose data does
// not match its type's layout fails the whole packet. It never reads outside the input and never
// allocates more than a small multiple of the input's size.
//
// Names are kept in their text form with a trailing dot ("_quorin-eeg._tcp.local."); a dot or a
// backslash inside a label is escaped with a backslash, so that distinct label sequences never
// share a text. DNS compares names without regard to ASCII case: use same_name().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::utils::dns {

enum RecordType : std::uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
    kTypeAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;    // without the unicast-response bit
    bool unicast_response = false;     // the top bit of the class field
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    bool operator==(const SrvData&) const = default;
};

// One TXT string: "key=value", or "key" alone (no value at all).
struct TxtEntry {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;
    bool operator==(const TxtEntry&) const = default;
};

// PTR target, SRV, TXT, A, AAAA; monostate for every other type (its data is skipped).
using RecordData = std::variant<std::monostate, std::string, SrvData, std::vector<TxtEntry>,
                                asio::ip::address_v4, asio::ip::address_v6>;

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // without the cache-flush bit
    bool cache_flush = false;        // the top bit of the class field
    std::uint32_t ttl = 0;
    RecordData data;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Parses one packet. The error names what is wrong and where ("truncated record at offset 40").
Result<Message> parse_message(std::span<const std::uint8_t> packet);

// A query (id 0, flags 0) with the given questions; names are written without compression.
// Fails for a name that cannot be written (a label longer than 63 octets, a name longer than 255).
Result<std::vector<std::uint8_t>> encode_query(const std::vector<Question>& questions);

// Splits a name's text into its labels (undoing the escapes); the root "." has none.
Result<std::vector<std::string>> split_name(std::string_view name);

// The text of a label sequence, escaped as above, with the trailing dot.
std::string join_labels(const std::vector<std::string>& labels);

// Equal names, ignoring ASCII case.
bool same_name(std::string_view a, std::string_view b);

// A name folded to lower case (ASCII only), as a key for maps of names.
std::string name_key(std::string_view name);

}  // namespace qn::utils::dns
