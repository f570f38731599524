/*
 * Checks the MsgType enumeration against fixed tables: the members in declaration order with their
 * names and numeric values, the lookup from a raw value back to a member, and each member's frame
 * header entry. Each test compares field by field against hard-coded rows, so any change to the
 * enum or to the header table must be repeated here.
 */
#include <gtest/gtest.h>

#include "proto/msg_type.hpp"
#include "test_support.hpp"

using namespace qn::proto;
using qn::test::Bytes;

TEST(MsgType, MembersInDeclarationOrderWithTheirValues) {
    // Declaration order is not value order: Quendar (2) comes after OstrellV2 (6), and 14 is
    // skipped between Ambrel and Lirrow. The loop therefore pairs entries by index, not by value.
    const std::pair<std::string_view, int> expected[] = {
        {"Fendrel", 0}, {"Pallowen", 1}, {"Trevalin", 3}, {"TrevalinV1_5", 4}, {"Ostrell", 5},
        {"OstrellV2", 6}, {"Quendar", 2}, {"Vesk", 7}, {"JUX", 8}, {"Mirrel", 9}, {"Corvane", 10},
        {"Sondral", 11}, {"Kesto", 12}, {"Ambrel", 13}, {"Lirrow", 15}, {"Zephal", 16}};
    // Asserting the size first stops the indexed loop from reading past the end of either table.
    ASSERT_EQ(MSG_TYPE_MEMBERS.size(), std::size(expected));
    for (std::size_t i = 0; i < MSG_TYPE_MEMBERS.size(); ++i) {
        EXPECT_EQ(MSG_TYPE_MEMBERS[i].name, expected[i].first);
        EXPECT_EQ(to_underlying(MSG_TYPE_MEMBERS[i].value), expected[i].second);
        EXPECT_EQ(msg_type_name(MSG_TYPE_MEMBERS[i].value), expected[i].first);
        // Formatting with fmt must give the same text as msg_type_name.
        EXPECT_EQ(fmt::format("{}", MSG_TYPE_MEMBERS[i].value), expected[i].first);
    }
}

TEST(MsgType, FromValue) {
    EXPECT_EQ(msg_type_from_value(2), MsgType::Quendar);
    EXPECT_EQ(msg_type_from_value(13), MsgType::Ambrel);
    EXPECT_EQ(msg_type_from_value(15), MsgType::Lirrow);
    // 14 falls in the gap, 17 is one past the last member, and the rest lie well outside the
    // range, including a negative value. Each must give an empty result.
    for (std::int64_t bad : {14, 17, 255, -1, 256}) EXPECT_FALSE(msg_type_from_value(bad)) << bad;
}

TEST(MsgType, HeaderTable) {
    struct Row { MsgType t; int version; Bytes prefix; int header_len; bool decoder; };
    // Builds the shared "QVLT" prefix followed by the given tail bytes, which here are the header
    // version, the type value and, for most version-2 rows, a trailing 1.
    auto q = [](std::initializer_list<std::uint8_t> tail) {
        Bytes b = {'Q', 'V', 'L', 'T'};
        // One byte at a time: GCC 12 takes the range insert's growth path for a write past the
        // four bytes held (-Warray-bounds), which it is not.
        for (std::uint8_t x : tail) b.push_back(x);
        return b;
    };
    // Version-2 rows have a 12-byte header and a three-byte tail, except Sondral and Kesto: they
    // have a two-byte tail, an 11-byte header and a decoder. Corvane alone uses a different
    // four-byte magic with version 0, and Fendrel has a header length of 0.
    const Row rows[] = {
        {MsgType::Fendrel, 0, q({0, 0}), 0, false},
        {MsgType::Pallowen, 1, q({1, 1}), 8, false},
        {MsgType::Quendar, 2, q({2, 2, 1}), 12, false},
        {MsgType::Trevalin, 1, q({1, 3}), 8, false},
        {MsgType::TrevalinV1_5, 1, q({1, 4}), 8, false},
        {MsgType::Ostrell, 1, q({1, 5}), 8, false},
        {MsgType::OstrellV2, 1, q({1, 6}), 8, false},
        {MsgType::Vesk, 2, q({2, 7, 1}), 12, false},
        {MsgType::JUX, 2, q({2, 8, 1}), 12, false},
        {MsgType::Mirrel, 2, q({2, 9, 1}), 12, false},
        {MsgType::Corvane, 0, {'Q', 'd', 'X', 'P'}, 8, true},
        {MsgType::Sondral, 2, q({2, 0x0B}), 11, true},
        {MsgType::Kesto, 2, q({2, 0x0C}), 11, true},
        {MsgType::Ambrel, 2, q({2, 0x0D, 1}), 12, false},
        {MsgType::Lirrow, 2, q({2, 0x0F, 1}), 12, false},
        {MsgType::Zephal, 2, q({2, 0x10, 1}), 12, false},
    };
    for (const auto& r : rows) {
        const FrameHeader& h = frame_header(r.t);
        // The trace labels any failure in this iteration with the type's name.
        SCOPED_TRACE(msg_type_name(r.t));
        EXPECT_EQ(h.msg_type, r.t);
        EXPECT_EQ(h.header_version, r.version);
        EXPECT_EQ(Bytes(h.prefix().begin(), h.prefix().end()), r.prefix);
        EXPECT_EQ(h.header_len, r.header_len);
        // The project id equals the enum's underlying value for every row.
        EXPECT_EQ(h.project_id, to_underlying(r.t));
        EXPECT_EQ(h.has_decoder, r.decoder);
    }
}
