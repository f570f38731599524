// Classification of advertisements by product line, and the UUIDs of the data services.
//
// A peripheral belongs to a product line when it advertises that line's service; the line then
// says where its manufacturer data keeps the battery level and the pairing flag.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ble/uuid.hpp"

namespace qn::ble {

inline constexpr Uuid FDRL_SERVICE_UUID = Uuid::literal("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
inline constexpr Uuid FDRL_DATA_UUID = Uuid::literal("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
inline constexpr Uuid PALLOWEN_SERVICE_UUID = Uuid::literal("4de50001-a20c-ae01-bf63-0242ac130002");
inline constexpr Uuid PALLOWEN_DATA_UUID = Uuid::literal("4de50003-a20c-ae01-bf63-0242ac130002");
inline constexpr Uuid PALLOWEN_ALT_SERVICE_UUID = Uuid::literal("4de5a20c-0001-ae0b-bf63-0242ac130002");
inline constexpr Uuid PALLOWEN_ALT_DATA_UUID = Uuid::literal("4de5a20c-0003-ae0b-bf63-0242ac130002");

inline constexpr Uuid BATTERY_LEVEL_UUID = Uuid::from_u16(0x2A19);
inline constexpr Uuid MANUFACTURER_NAME_UUID = Uuid::from_u16(0x2A29);
inline constexpr Uuid MODEL_NUMBER_UUID = Uuid::from_u16(0x2A24);
inline constexpr Uuid SERIAL_NUMBER_UUID = Uuid::from_u16(0x2A25);
inline constexpr Uuid HARDWARE_REVISION_UUID = Uuid::from_u16(0x2A27);
inline constexpr Uuid FIRMWARE_REVISION_UUID = Uuid::from_u16(0x2A26);

// Company ids under which the product lines put their manufacturer data, in lookup order.
inline constexpr std::uint16_t kPrimaryCompanyId = 0x5551;
inline constexpr std::uint16_t kSecondaryCompanyId = 0x5155;

using ManufacturerData = std::map<std::uint16_t, std::vector<std::uint8_t>>;

bool is_data_service(const Uuid& service);
bool is_data_characteristic(const Uuid& characteristic);

struct Classification {
    bool is_fdrl = false;
    bool is_pallowen = false;
    // False when a product line was recognised but the data holds neither company id.
    bool data_found = false;
    bool is_in_pairing_mode = false;
    std::uint8_t battery_level = 0;

    bool classified() const { return is_fdrl || is_pallowen; }
};

// Reads battery level and pairing flag from `data` according to the product lines that
// `services` (the peripheral's advertised services) name. Data too short for its layout gives
// level 0 and no pairing; with both lines advertised the FDRL layout is tried first.
Classification classify(std::span<const Uuid> services, const ManufacturerData& data);

// "{21841: [90, 1]}": company ids in decimal, bytes in decimal.
std::string manufacturer_data_text(const ManufacturerData& data);

}  // namespace qn::ble
