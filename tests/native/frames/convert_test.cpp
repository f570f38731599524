/*
 * Checks the register and Base64 helpers. Registers hold two bytes each, high byte first. Text
 * read back from registers drops only trailing zero bytes and writes each remaining byte as one
 * code point in UTF-8. Byte lists are encoded one by one to padded standard Base64.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "utils/convert.hpp"

using namespace qn;

TEST(Convert, RegistersToString) {
    struct Case { std::vector<std::uint16_t> regs; std::string text; };
    // {0x4100, 0x4200} is A, 0, B, 0: only the trailing zero goes and the inner one stays;
    // {0x5634, 0, 0x41} keeps all three zeros before 'A'.
    const Case cases[] = {
        {{0x4142, 0x4300}, "ABC"},
        {{0x4100, 0x4200}, std::string("A\0B", 3)},
        {{}, ""},
        {{0, 0, 0}, ""},
        {{0x00E9}, std::string("\0\xC3\xA9", 3)},     // U+0000 then é (Latin-1 E9 as UTF-8)
        {{0x80FF}, "\xC2\x80\xC3\xBF"},               // U+0080 U+00FF
        {{0x5634, 0x0000, 0x0041}, std::string("V4\0\0\0A", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::registers_to_string(c.regs), c.text);
}

TEST(Convert, BytesToRegisters) {
    const std::uint8_t abc[] = {0x41, 0x42, 0x43};
    // Three bytes fill 2 registers, the odd byte in the high half; zero registers are added up to
    // a total of 10.
    std::vector<std::uint16_t> expected = {0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(utils::bytes_to_registers(abc), expected);
    EXPECT_EQ(utils::bytes_to_registers({}), std::vector<std::uint16_t>(10, 0));

    std::vector<std::uint8_t> b24(24);
    for (std::size_t i = 0; i < b24.size(); ++i) b24[i] = static_cast<std::uint8_t>(i + 1);
    const auto regs = utils::bytes_to_registers(b24);
    // At 24 bytes the 12 registers already exceed 10, so no padding is added.
    ASSERT_EQ(regs.size(), 12u);
    EXPECT_EQ(regs[0], 0x0102);
    EXPECT_EQ(regs[11], 0x1718);
    // 25 bytes give 13 registers; the last holds the odd 0xFF high and a zero low.
    EXPECT_EQ(utils::bytes_to_registers(std::vector<std::uint8_t>(25, 0xFF)).back(), 0xFF00);
    EXPECT_EQ(utils::bytes_to_registers(std::vector<std::uint8_t>(25, 0xFF)).size(), 13u);
}

TEST(Convert, RegistersRoundTripText) {
    const std::string serial = "QN-2024-0001";
    const auto regs = utils::bytes_to_registers(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()));
    // 12 characters become 6 registers plus 4 zero registers of padding, and the trailing-zero
    // trim removes those again.
    EXPECT_EQ(utils::registers_to_string(regs), serial);
}

TEST(Convert, BytesListToBase64) {
    const std::vector<std::vector<std::uint8_t>> list = {{1, 2, 3}, {}};
    // Each entry encodes separately; an empty one gives an empty string, and the six strings cover
    // all three padding cases.
    EXPECT_EQ(utils::bytes_list_to_base64(list), (std::vector<std::string>{"AQID", ""}));
    const std::vector<std::string> strings = {"f", "fo", "foo", "foob", "fooba", "foobar"};
    EXPECT_EQ(utils::bytes_list_to_base64(strings),
              (std::vector<std::string>{"Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}));
    EXPECT_TRUE(utils::bytes_list_to_base64(std::vector<std::string>{}).empty());
}

TEST(Base64, AlphabetEnds) {
    const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};  // 111110 111111 111110 111111
    EXPECT_EQ(base64::encode(high), "+/+/");
    const std::uint8_t zero[] = {0, 0};
    EXPECT_EQ(base64::encode(zero), "AAA=");
    std::string out = "x:";
    // encode_into appends after the existing text rather than replacing it; one byte 0xFB gives
    // two characters and two '='.
    base64::encode_into(std::span<const std::uint8_t>(high, 1), out);
    EXPECT_EQ(out, "x:+w==");
}
