// UUID text forms: what parses, what is refused, and how UUIDs print.
#include <gtest/gtest.h>

#include "ble/uuid.hpp"

using qn::ble::Uuid;

namespace {

// A text to parse and its expected printed form. Printed forms are always lowercase and
// hyphenated, whatever the input's case or hyphens.
struct ParseCase {
    const char* text;
    const char* printed;  // nullptr: refused
};

class UuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UuidParse, AcceptsHyphenatedAndPlainFormsOnly) {
    const auto& c = GetParam();
    auto parsed = Uuid::parse(c.text);
    if (c.printed == nullptr) {
        EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->to_string(), c.printed);
    }
}

// Only two forms parse: 36 characters with hyphens at positions 8, 13, 18 and 23, or 32 plain hex
// digits. Uppercase digits are accepted. Braces, blanks, a '+' in a hyphen's place, 16-bit short
// forms and any wrong length are refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, UuidParse,
    ::testing::Values(
        ParseCase{"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
        ParseCase{"0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
        ParseCase{"0d740001d26f4dbb95e8a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
        ParseCase{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        ParseCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        ParseCase{"", nullptr},
        ParseCase{"0d740001-d26f-4dbb-95e8-a4f5c55c57a", nullptr},     // one digit short
        ParseCase{"0d740001-d26f-4dbb-95e8-a4f5c55c57a9a", nullptr},   // one digit long
        ParseCase{"0d740001d-26f-4dbb-95e8-a4f5c55c57a9", nullptr},    // hyphen misplaced
        ParseCase{"0d740001-d26f-4dbb-95e8-a4f5c55c57ag", nullptr},    // not hex
        ParseCase{"{0d740001-d26f-4dbb-95e8-a4f5c55c57}", nullptr},    // braces
        ParseCase{"0d740001 d26f 4dbb 95e8 a4f5c55c57a9", nullptr},    // blanks for hyphens
        ParseCase{"2a19", nullptr},                                    // short forms are not ids
        ParseCase{"0d740001-d26f-4dbb-95e8+a4f5c55c57a9", nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// from_u16 places the 16-bit id in bytes 2 and 3 of the base UUID
// 00000000-0000-1000-8000-00805f9b34fb, so 0x2A19 prints as 00002a19-0000-1000-8000-00805f9b34fb.
// short_id and to_short_string give the id back only when every other byte matches the base, so a
// final fc instead of fb yields no short id.
TEST(Uuid, ShortIdsSitOnTheBluetoothBaseUuid) {
    const Uuid battery = Uuid::from_u16(0x2A19);
    EXPECT_EQ(battery.to_string(), "00002a19-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(battery.short_id(), 0x2A19);
    EXPECT_EQ(battery.to_short_string(), "0x2a19");
    EXPECT_EQ(Uuid::parse("00002A19-0000-1000-8000-00805F9B34FB"), battery);

    const Uuid custom = Uuid::literal("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
    EXPECT_FALSE(custom.short_id().has_value());
    EXPECT_EQ(custom.to_short_string(), "0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
    // Only the two short-id bytes may differ from the base.
    EXPECT_FALSE(Uuid::parse("00002a19-0000-1000-8000-00805f9b34fc")->short_id().has_value());
}

// uuid_list prints each UUID in full, even one with a short id, separated by ", " inside brackets.
// An empty list prints as [].
TEST(Uuid, ListForm) {
    EXPECT_EQ(qn::ble::uuid_list({}), "[]");
    const Uuid list[] = {Uuid::from_u16(0x180F), Uuid::literal("4de50001-a20c-ae01-bf63-0242ac130002")};
    EXPECT_EQ(qn::ble::uuid_list(list),
              "[0000180f-0000-1000-8000-00805f9b34fb, 4de50001-a20c-ae01-bf63-0242ac130002]");
}

// Comparison runs over the bytes from the first: 0x2A29 on the base begins 00 00, which sorts
// below 0d 74.
TEST(Uuid, OrderIsByteOrder) {
    EXPECT_LT(Uuid::from_u16(0x2A19), Uuid::from_u16(0x2A24));
    EXPECT_LT(Uuid::from_u16(0x2A29), Uuid::literal("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"));
}

}  // namespace
