#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "utils/crc.hpp"

using namespace qn;
using qn::test::Bytes;
using qn::test::bytes_of;

namespace {

// Bit-by-bit CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final XOR): the
// word-wise CRC must equal it over the data with every 4-byte group reversed.
std::uint32_t crc32_mpeg2_bitwise(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= std::uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Bit-by-bit reflected CRC-16 with poly 0xA001, init 0xFFFF.
std::uint16_t crc16_modbus_bitwise(const Bytes& data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

}  // namespace

TEST(Crc, CheckValues) {
    EXPECT_EQ(utils::crc16_modbus(bytes_of("123456789")), 0x4B37);
    EXPECT_EQ(utils::crc16_modbus({}), 0xFFFF);
    const Bytes kesto_header = {'Q', 'V', 'L', 'T', 0x02, 0x0C, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(utils::crc16_modbus(kesto_header), 0x77EB);

    EXPECT_EQ(utils::crc32_words(bytes_of("12345678")), 0xFEFC54F9u);
    EXPECT_EQ(utils::crc32_words(bytes_of("abcd")), 0xA62F1C36u);
    EXPECT_EQ(utils::crc32_words(Bytes(4, 0)), 0xC704DD7Bu);
    EXPECT_EQ(utils::crc32_words({}), 0xFFFFFFFFu);
}

TEST(Crc, WordCrcCoversWholeWordsOnly) {
    // Bytes past the last whole word do not count.
    EXPECT_EQ(utils::crc32_words(bytes_of("12345678xyz")), 0xFEFC54F9u);
    EXPECT_EQ(utils::crc32_words(bytes_of("abc")), 0xFFFFFFFFu);
}

TEST(Crc, MatchBitwiseReferencesOnRandomData) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        Bytes data(rng() % 300);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(utils::crc16_modbus(data), crc16_modbus_bitwise(data));

        Bytes words(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 4 * 4));
        Bytes reversed = words;
        for (std::size_t i = 0; i < reversed.size(); i += 4) std::reverse(reversed.begin() + i, reversed.begin() + i + 4);
        EXPECT_EQ(utils::crc32_words(data), crc32_mpeg2_bitwise(reversed));
    }
}

// Both ways of computing the CRC-16 (tables, and folding by carry-less multiplication where the
// processor has it) at every length up to past several 64-byte folding rounds and at every
// alignment, so that the head bytes, the four-block loop, the merge and the single-block tail
// are all met; and the word-wise CRC-32 two words at a time against its bitwise definition.
TEST(Crc, EveryLengthAndAlignmentMatchesBitwiseReferences) {
    std::mt19937 rng(7);
    Bytes buffer(1200 + 16);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    const bool folding = utils::detail::crc16_modbus_clmul_available();
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; n <= 1200; n += (n < 300 ? 1 : 7)) {
            const Bytes data(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                             buffer.begin() + static_cast<std::ptrdiff_t>(offset + n));
            const std::span<const std::uint8_t> view(buffer.data() + offset, n);
            const std::uint16_t expected = crc16_modbus_bitwise(data);
            ASSERT_EQ(utils::crc16_modbus(view), expected) << offset << " " << n;
            ASSERT_EQ(utils::detail::crc16_modbus_tables(view), expected) << offset << " " << n;
            if (folding) {
                ASSERT_EQ(utils::detail::crc16_modbus_clmul(view), expected) << offset << " " << n;
            }

            Bytes reversed(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n / 4 * 4));
            for (std::size_t i = 0; i < reversed.size(); i += 4) {
                std::reverse(reversed.begin() + static_cast<std::ptrdiff_t>(i),
                             reversed.begin() + static_cast<std::ptrdiff_t>(i + 4));
            }
            ASSERT_EQ(utils::crc32_words(view), crc32_mpeg2_bitwise(reversed)) << offset << " " << n;
        }
    }
}
