// The DNS packet parser and query encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/dns_builder.hpp"
#include "utils/dns_message.hpp"

namespace {

using namespace qn::utils::dns;
using qn::test::dns::Packet;

// Builds one response with a PTR answer and five additionals (SRV, TXT, A, AAAA and an unknown
// type 47), then checks which data alternative each one decodes to.
TEST(DnsMessage, ParsesEveryRecordKindABrowserUses) {
    Packet p;
    p.ptr(0, {"_x", "_tcp", "local"}, {"My Cap.1", "_x", "_tcp", "local"});
    p.srv(2, {"My Cap.1", "_x", "_tcp", "local"}, 4242, {"cap", "local"});
    p.txt(2, {"My Cap.1", "_x", "_tcp", "local"}, {"model=QC", "flag", "empty=", "", "=orphan"});
    p.a(2, {"cap", "local"}, {192, 168, 1, 20});
    p.aaaa(2, {"cap", "local"}, std::vector<std::uint8_t>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Type 47 has no builder of its own: record() starts it, raw() adds three data bytes, and
    // end_record() writes 3 into the length field.
    p.record(2, {"cap", "local"}, 47, 120);  // NSEC: kept without data
    p.raw({1, 2, 3});
    p.end_record();

    auto parsed = parse_message(p.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& m = parsed.value();
    EXPECT_TRUE(m.is_response());
    ASSERT_EQ(m.answers.size(), 1u);
    ASSERT_EQ(m.additionals.size(), 5u);
    EXPECT_EQ(m.answers[0].name, "_x._tcp.local.");
    EXPECT_EQ(m.answers[0].ttl, 4500u);
    // A dot inside a label is escaped so the text stays unambiguous.
    EXPECT_EQ(std::get<std::string>(m.answers[0].data), "My Cap\\.1._x._tcp.local.");
    const auto& srv = std::get<SrvData>(m.additionals[0].data);
    EXPECT_EQ(srv.port, 4242);
    EXPECT_EQ(srv.target, "cap.local.");
    EXPECT_TRUE(m.additionals[0].cache_flush);
    EXPECT_EQ(m.additionals[0].klass, kClassIn);
    const auto& txt = std::get<std::vector<TxtEntry>>(m.additionals[1].data);
    ASSERT_EQ(txt.size(), 3u);  // the empty string and "=orphan" carry no property
    EXPECT_EQ(txt[0], (TxtEntry{"model", std::vector<std::uint8_t>{'Q', 'C'}}));
    // A TXT string without '=' yields a key with no value, while "empty=" yields a key with an
    // empty value. The two cases must stay distinct.
    EXPECT_EQ(txt[1], (TxtEntry{"flag", std::nullopt}));
    EXPECT_EQ(txt[2], (TxtEntry{"empty", std::vector<std::uint8_t>{}}));
    EXPECT_EQ(std::get<asio::ip::address_v4>(m.additionals[2].data).to_string(), "192.168.1.20");
    EXPECT_EQ(std::get<asio::ip::address_v6>(m.additionals[3].data).to_string(), "fe80::1");
    EXPECT_EQ(m.additionals[4].type, 47);
    // An unknown type keeps its type number, but its data is left as monostate.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m.additionals[4].data));
}

// The DNS header is 12 bytes, so the question's name starts at offset 12, and every pointer below
// targets that offset or a point inside it.
TEST(DnsMessage, FollowsCompressionPointers) {
    Packet p;
    p.question({"_x", "_tcp", "local"}, kTypePtr);  // name at offset 12
    // Answer owner: pointer to the question's name; target: "inst" + pointer to it.
    p.record(0, {}, kTypePtr, 10, false, 12);
    p.name({"inst"}, 12);
    p.end_record();
    // SRV whose target points into the PTR target (its "_x..." suffix is the question's name).
    p.record(2, {"inst"}, kTypeSrv, 10, false, 12);
    p.put16(0);
    p.put16(0);
    p.put16(80);
    // 12 + 3 skips the length byte and the two octets of "_x", landing on the "_tcp" label.
    p.name({"host"}, 12 + 3);  // "_tcp.local."
    p.end_record();
    auto parsed = parse_message(p.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& m = parsed.value();
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "_x._tcp.local.");
    EXPECT_EQ(m.answers[0].name, "_x._tcp.local.");
    EXPECT_EQ(std::get<std::string>(m.answers[0].data), "inst._x._tcp.local.");
    EXPECT_EQ(m.additionals[0].name, "inst._x._tcp.local.");
    EXPECT_EQ(std::get<SrvData>(m.additionals[0].data).target, "host._tcp.local.");
}

TEST(DnsMessage, RefusesMalformedPackets) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;  // the parser's text for it
    };
    // Returns a 12-byte header with 0x84 in byte 2 (the response flag), the question and answer
    // counts in big-endian order, and zero authority and additional counts.
    auto header = [](std::uint16_t qd, std::uint16_t an) {
        return std::vector<std::uint8_t>{0, 0, 0x84, 0, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
                                         static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 0, 0, 0};
    };
    // Appends the given bytes to a copy of a header, so each case gets its own vector.
    auto with = [](std::vector<std::uint8_t> a, std::initializer_list<std::uint8_t> b) {
        a.insert(a.end(), b);
        return a;
    };
    // Record cases all start at offset 12 with a root owner name, so field offsets are fixed. For
    // example, the data of "record data past the end" begins at 12 + 1 (name) + 2 (type) + 2
    // (class) + 4 (ttl) + 2 (length) = 23. That record claims 9 data bytes but only 4 follow. In
    // the loop case, the first name's pointer at 14 targets 18, which lies after that name, so the
    // loop is refused on the first hop.
    std::vector<Case> cases = {
        {"short header", {0, 0, 0x84, 0, 0, 1}, "packet of 6 bytes is shorter than a header"},
        {"question count beyond the data", header(2, 0), "truncated name at offset 12"},
        {"pointer to itself", with(header(1, 0), {0xC0, 12, 0, 12, 0, 1}),
         "name pointer at offset 12 does not point backwards"},
        {"pointer forwards", with(header(1, 0), {0xC0, 14, 0, 0, 0, 12, 0, 1}),
         "name pointer at offset 12 does not point backwards"},
        // A label, then a pointer back to the start of the same name: the pointer points before
        // the place it was found, but not before the name it belongs to, so following it would
        // read the same label again and again.
        {"label then a pointer to the name's own start", with(header(1, 0), {1, 'a', 0xC0, 12, 0, 12, 0, 1}),
         "name pointer at offset 14 does not point backwards"},
        {"pointer loop between two names",
         with(header(2, 0), {1, 'a', 0xC0, 18, 0, 12, 0, 1, /*18:*/ 1, 'b', 0xC0, 12, 0, 12, 0, 1}),
         "name pointer at offset 14 does not point backwards"},
        {"label runs past the end", with(header(1, 0), {5, 'a', 'b'}), "truncated label at offset 12"},
        {"reserved label type", with(header(1, 0), {0x41, 'a', 0, 0, 12, 0, 1}), "unsupported label type at offset 12"},
        {"truncated pointer", with(header(1, 0), {0xC0}), "truncated name pointer at offset 12"},
        {"A record of 3 bytes", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 3, 1, 2, 3}),
         "malformed A record at offset 12"},
        {"AAAA record of 4 bytes", with(header(0, 1), {0, 0, 28, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4}),
         "malformed AAAA record at offset 12"},
        {"record data past the end", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 9, 1, 2, 3, 4}),
         "truncated record data at offset 23"},
        {"TXT string past its record", with(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 2, 5, 'a'}),
         "TXT string runs past its record"},
        {"SRV shorter than its fixed part",
         with(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 3, 0, 0, 0, 0, 0, 0, 0}), "malformed SRV record at offset 12"},
        {"SRV target past its record",
         with(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 7, 0, 0, 0, 0, 0, 80, 1, 'h', 0}),
         "malformed SRV record at offset 12"},
        {"PTR target shorter than its record", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 3, 0, 9, 9}),
         "malformed PTR record at offset 12"},
    };
    // A name of 128 one-octet labels is 257 octets on the wire: one too many.
    std::vector<std::uint8_t> long_name = header(1, 0);
    // 128 labels of 2 octets each make 256 octets, and the root byte brings the total to 257. The
    // five bytes appended next are the root byte, type 1 and class 1.
    for (int i = 0; i < 128; ++i) long_name.insert(long_name.end(), {1, 'x'});
    long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
    cases.push_back({"name longer than 255 octets", long_name, "name longer than 255 octets at offset 12"});
    for (const auto& c : cases) {
        auto parsed = parse_message(c.bytes);
        if (parsed.ok()) {
            ADD_FAILURE() << c.what << ": parsed";
            continue;
        }
        // The error text must match exactly, so rewording a parser message breaks these cases.
        EXPECT_EQ(parsed.error().message(), c.error) << c.what;
    }
    // The longest legal name (127 labels: 255 octets) is fine.
    std::vector<std::uint8_t> longest = header(1, 0);
    // 127 labels of 2 octets plus the root byte come to exactly 255.
    for (int i = 0; i < 127; ++i) longest.insert(longest.end(), {1, 'x'});
    longest.insert(longest.end(), {0, 0, 1, 0, 1});
    EXPECT_TRUE(parse_message(longest).ok());
}

TEST(DnsMessage, EncodedQueryParsesBack) {
    // The second name escapes a dot inside its first label and asks for a unicast response, so a
    // round trip must keep both the escape and the flag.
    std::vector<Question> qs = {{"_quorin-eeg._tcp.local.", kTypePtr, kClassIn, false},
                                {"A\\.b._x._tcp.local.", kTypeSrv, kClassIn, true}};
    auto packet = encode_query(qs);
    ASSERT_TRUE(packet.ok());
    auto parsed = parse_message(packet.value());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_FALSE(parsed.value().is_response());
    ASSERT_EQ(parsed.value().questions.size(), 2u);
    EXPECT_EQ(parsed.value().questions[0].name, "_quorin-eeg._tcp.local.");
    EXPECT_EQ(parsed.value().questions[0].type, kTypePtr);
    EXPECT_EQ(parsed.value().questions[1].name, "A\\.b._x._tcp.local.");
    EXPECT_TRUE(parsed.value().questions[1].unicast_response);
    // Wire form of the first question: labels, root, type 12, class 1.
    const std::vector<std::uint8_t> first = {11, '_', 'q', 'u', 'o', 'r', 'i', 'n', '-', 'e', 'e', 'g', 4, '_', 't', 'c', 'p',
                                             5,  'l', 'o', 'c', 'a', 'l', 0,   0,   12,  0,   1};
    // The first question starts directly after the 12-byte header.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), packet.value().begin() + 12));

    // A single 64-octet label is one past DNS's 63-octet label limit, so encoding must fail.
    EXPECT_FALSE(encode_query({{std::string(64, 'x') + ".local.", kTypeA, kClassIn, false}}).ok());
    std::string long_name;
    // 128 "x." labels encode to 257 octets, the same overflow the parser refuses.
    for (int i = 0; i < 128; ++i) long_name += "x.";
    EXPECT_FALSE(encode_query({{long_name, kTypeA, kClassIn, false}}).ok());
}

TEST(DnsNames, SplitJoinAndCompare) {
    // In split_name, a backslash escapes the next character and a trailing dot is optional. "."
    // gives no labels at all. An empty label ("a..b") is refused, and so is a lone trailing
    // backslash.
    EXPECT_EQ(split_name("a\\.b.c.").value(), (std::vector<std::string>{"a.b", "c"}));
    EXPECT_EQ(split_name("a\\\\.c").value(), (std::vector<std::string>{"a\\", "c"}));
    EXPECT_TRUE(split_name(".").value().empty());
    EXPECT_FALSE(split_name("a..b").ok());
    EXPECT_FALSE(split_name("a\\").ok());
    // join_labels re-escapes dots and backslashes and always ends with the root dot, so an empty
    // list gives ".".
    EXPECT_EQ(join_labels({"a.b", "c\\"}), "a\\.b.c\\\\.");
    EXPECT_EQ(join_labels({}), ".");
    // same_name ignores letter case but not a missing trailing dot, and name_key lowercases a name
    // for use as a lookup key.
    EXPECT_TRUE(same_name("Cap._Quorin-EEG._tcp.LOCAL.", "cap._quorin-eeg._tcp.local."));
    EXPECT_FALSE(same_name("cap.local.", "cap.local"));
    EXPECT_EQ(name_key("AbC.Local."), "abc.local.");
}

}  // namespace
