// Battery level and pairing flag read from manufacturer data by product line.
#include <gtest/gtest.h>

#include <vector>

#include "ble/classify.hpp"
#include "ble/records.hpp"

using namespace qn::ble;

namespace {

// One advertisement and what classify must return for it: which lines its service UUIDs name,
// whether manufacturer data under a known company id was found, and the pairing flag and battery
// level read from that data. Both stay false and 0 when the payload is too short for the layout.
struct Case {
    const char* what;
    std::vector<Uuid> services;
    ManufacturerData data;
    bool is_fdrl, is_pallowen, data_found, pairing;
    std::uint8_t battery;
};

class Classify : public ::testing::TestWithParam<Case> {};

TEST_P(Classify, ReadsTheLayoutOfTheAdvertisedLine) {
    const Case& c = GetParam();
    Classification got = classify(c.services, c.data);
    EXPECT_EQ(got.is_fdrl, c.is_fdrl);
    EXPECT_EQ(got.is_pallowen, c.is_pallowen);
    EXPECT_EQ(got.data_found, c.data_found);
    EXPECT_EQ(got.is_in_pairing_mode, c.pairing);
    EXPECT_EQ(got.battery_level, c.battery);
}

const Uuid kOther = Uuid::from_u16(0x180F);

// FDRL data puts the battery level in byte 0 and the pairing flag in byte 1. {0x5a, 0x01} gives 90
// and pairing, {0x20, 0x02} gives 32 and no pairing, and a single byte gives found data but 0.
// Pallowen data reads byte 6 and byte 7, so it needs eight bytes. Company id 0x5551 or 0x5155 is
// found, and 0x5551 wins when both appear. With both lines advertised, the FDRL layout is read.
// Data counts as found only when a line is advertised.
INSTANTIATE_TEST_SUITE_P(
    Lines, Classify,
    ::testing::Values(
        Case{"fdrl", {FDRL_SERVICE_UUID}, {{0x5551, {0x5a, 0x01}}}, true, false, true, true, 90},
        Case{"fdrl not pairing", {kOther, FDRL_SERVICE_UUID}, {{0x5551, {0x20, 0x02}}}, true, false, true, false, 32},
        Case{"fdrl one byte", {FDRL_SERVICE_UUID}, {{0x5551, {0x5a}}}, true, false, true, false, 0},
        Case{"fdrl secondary id", {FDRL_SERVICE_UUID}, {{0x5155, {0x11, 0x01}}}, true, false, true, true, 17},
        Case{"both ids: primary read", {FDRL_SERVICE_UUID}, {{0x5155, {0x11, 0x01}}, {0x5551, {0x22, 0x00}}}, true,
             false, true, false, 34},
        Case{"pallowen 8 bytes", {PALLOWEN_SERVICE_UUID}, {{0x5155, {0, 0, 0, 0, 0, 0, 77, 1}}}, false, true, true,
             true, 77},
        Case{"pallowen 7 bytes", {PALLOWEN_SERVICE_UUID}, {{0x5155, {0, 0, 0, 0, 0, 0, 77}}}, false, true, true,
             false, 0},
        Case{"pallowen long", {PALLOWEN_SERVICE_UUID}, {{0x5551, {9, 9, 9, 9, 9, 9, 60, 0, 1}}}, false, true, true,
             false, 60},
        Case{"both lines: fdrl first", {PALLOWEN_SERVICE_UUID, FDRL_SERVICE_UUID},
             {{0x5551, {1, 1, 2, 3, 4, 5, 6, 0}}}, true, true, true, true, 1},
        Case{"both lines, short for fdrl too", {PALLOWEN_SERVICE_UUID, FDRL_SERVICE_UUID}, {{0x5551, {7}}}, true,
             true, true, false, 0},
        Case{"no company id", {FDRL_SERVICE_UUID}, {{0x004c, {0x5a, 0x01}}}, true, false, false, false, 0},
        Case{"empty data", {PALLOWEN_SERVICE_UUID}, {}, false, true, false, false, 0},
        Case{"neither line", {kOther}, {{0x5551, {0x5a, 0x01}}}, false, false, false, false, 0},
        // The alternative data service does not classify an advertisement.
        Case{"alternative service", {PALLOWEN_ALT_SERVICE_UUID}, {{0x5551, {0, 0, 0, 0, 0, 0, 5, 1}}}, false, false,
             false, false, 0}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_', e.g. "both ids: primary read" becomes "both_ids__primary_read". The
        // unsigned char cast keeps isalnum defined for bytes above 127.
        std::string name = info.param.what;
        for (auto& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(ClassifyText, ManufacturerDataAndDeviceInfoForms) {
    EXPECT_EQ(manufacturer_data_text({}), "{}");
    EXPECT_EQ(manufacturer_data_text({{0x5551, {90, 1}}, {0x5155, {}}}), "{20821: [], 21841: [90, 1]}");
    BLEDeviceInfo info{"Acme \"Labs\"", "M1", "", "rev\n2", "1.0"};
    EXPECT_EQ(debug_text(info),
              "BLEDeviceInfo { manufacturer: \"Acme \\\"Labs\\\"\", model: \"M1\", serial: \"\", hardware: "
              "\"rev\\n2\", firmware: \"1.0\" }");
}

TEST(ClassifyText, DataServicesAndCharacteristics) {
    // Each of the three data service UUIDs and the three data characteristic UUIDs passes only its
    // own check, and BATTERY_LEVEL_UUID passes neither.
    for (const Uuid& u : {FDRL_SERVICE_UUID, PALLOWEN_SERVICE_UUID, PALLOWEN_ALT_SERVICE_UUID}) {
        EXPECT_TRUE(is_data_service(u));
        EXPECT_FALSE(is_data_characteristic(u));
    }
    for (const Uuid& u : {FDRL_DATA_UUID, PALLOWEN_DATA_UUID, PALLOWEN_ALT_DATA_UUID}) {
        EXPECT_TRUE(is_data_characteristic(u));
        EXPECT_FALSE(is_data_service(u));
    }
    EXPECT_FALSE(is_data_characteristic(BATTERY_LEVEL_UUID));
}

}  // namespace
