#include <gtest/gtest.h>

#include "core/debug_fmt.hpp"
#include "core/error.hpp"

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
    };
    for (const auto& c : cases) EXPECT_EQ(debug_fmt::quoted(c.in), c.out) << c.in;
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
