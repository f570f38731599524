#include <gtest/gtest.h>

#include "core/json_escape.hpp"

using qn::json::append_json_string;

TEST(JsonEscape, EscapesExactlyWhatJsonRequires) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"", "\"\""},
        {"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x01\x0b\x1f", "\"\\u0001\\u000b\\u001f\""},
        // Bytes from 0x20 up pass unchanged: '/', DEL, and multi-byte UTF-8.
        {" /\x7f~", "\" /\x7f~\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
        {"x\"\\\ny", "\"x\\\"\\\\\\ny\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        // Only the input's length goes to the failure message, so no raw control bytes are written
        // there.
        EXPECT_EQ(out, c.out) << "input bytes: " << c.in.size();
    }
}

TEST(JsonEscape, AppendsAfterExistingText) {
    std::string out = "{\"k\":";
    append_json_string(out, "v\t");
    out += "}";
    EXPECT_EQ(out, "{\"k\":\"v\\t\"}");
}
