#include <gtest/gtest.h>

#include "core/debug_fmt.hpp"
#include "core/error.hpp"
#include "utils/convert.hpp"

using namespace qn;

TEST(DebugFmt, QuotedEscapes) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
        {std::string("z\0z", 3), "\"z\\0z\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
        // U+0080..U+009F are control characters: escaped like the others, not passed through.
        {"\xc2\x80", "\"\\u{80}\""},
        {"sn\xc2\x85x", "\"sn\\u{85}x\""},
        {"\xc2\x9f\xc2\x9b", "\"\\u{9f}\\u{9b}\""},
        // Neighbours that are not C1 controls stay as they are.
        {"\x7e\xc2\xa1\xc3\x80", "\"\x7e\xc2\xa1\xc3\x80\""},
        // Bytes that are not UTF-8 for a C1 control pass unchanged.
        {"\xc2", "\"\xc2\""},
        {"\xc2" "A", "\"\xc2" "A\""},
        {"\x85", "\"\x85\""},
        {"\xc2\xc2\x81", "\"\xc2\\u{81}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_fmt::quoted(c.in), c.out) << debug_fmt::hex_list(
        std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
}

// A serial number read from registers, one Latin-1 character per byte, as a log line shows it.
TEST(DebugFmt, QuotedLatin1RegisterText) {
    const std::uint16_t registers[] = {0x4185, 0x9FA1, 0x0942, 0x0000};
    EXPECT_EQ(debug_fmt::quoted(utils::registers_to_string(registers)), "\"A\\u{85}\\u{9f}\xc2\xa1\\tB\"");
}

TEST(DebugFmt, ByteLists) {
    const std::uint8_t bytes[] = {1, 10, 255};
    EXPECT_EQ(debug_fmt::byte_list(bytes), "[1, 10, 255]");
    EXPECT_EQ(debug_fmt::hex_list(bytes), "[01, 0a, ff]");
    EXPECT_EQ(debug_fmt::byte_list({}), "[]");
    EXPECT_EQ(debug_fmt::hex_list({}), "[]");
}

TEST(DebugFmt, Optionals) {
    EXPECT_EQ(debug_fmt::optional_quoted(std::nullopt), "None");
    EXPECT_EQ(debug_fmt::optional_quoted(std::string("x")), "Some(\"x\")");
}

TEST(ErrorChain, ContextPutsOuterFirst) {
    Error inner("timed out");
    Error outer = inner.context("Failed to read");
    EXPECT_EQ(outer.message(), "Failed to read");
    ASSERT_EQ(outer.chain().size(), 2u);
    EXPECT_EQ(outer.chain()[1], "timed out");
    Result<int> r(outer);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to read");
    Result<int> good(3);
    EXPECT_EQ(good.value(), 3);
}
