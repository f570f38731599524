/*
 * Matches services and characteristics against each product line's data UUIDs, reads the battery
 * level and pairing flag from manufacturer data using the layout of the advertised line, and
 * renders manufacturer data and device information as debug text.
 */
#include "ble/classify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ble/records.hpp"
#include "core/debug_fmt.hpp"

namespace qn::ble {

bool is_data_service(const Uuid& service) {
    return service == FDRL_SERVICE_UUID || service == PALLOWEN_SERVICE_UUID ||
           service == PALLOWEN_ALT_SERVICE_UUID;
}

bool is_data_characteristic(const Uuid& characteristic) {
    return characteristic == FDRL_DATA_UUID || characteristic == PALLOWEN_DATA_UUID ||
           characteristic == PALLOWEN_ALT_DATA_UUID;
}

Classification classify(std::span<const Uuid> services, const ManufacturerData& data) {
    Classification c;
    c.is_fdrl = std::find(services.begin(), services.end(), FDRL_SERVICE_UUID) != services.end();
    c.is_pallowen = std::find(services.begin(), services.end(), PALLOWEN_SERVICE_UUID) != services.end();
    // A peripheral that advertises neither line comes back all false with level 0, and its
    // manufacturer data is not looked at.
    if (!c.classified()) return c;

    auto it = data.find(kPrimaryCompanyId);
    // When both company ids are present, the primary one's bytes are used and the secondary entry
    // is ignored.
    if (it == data.end()) it = data.find(kSecondaryCompanyId);
    if (it == data.end()) return c;
    c.data_found = true;

    const auto& bytes = it->second;
    // With both lines flagged, any data of at least 2 bytes is read with the FDRL layout, e.g.
    // [90, 1] gives level 90 and pairing. The Pallowen offsets 6 and 7 apply only when FDRL is
    // absent and there are at least 8 bytes.
    if (c.is_fdrl && bytes.size() >= 2) {
        c.battery_level = bytes[0];
        // Only the exact value 1 counts as pairing; any other byte gives false.
        c.is_in_pairing_mode = bytes[1] == 1;
    } else if (c.is_pallowen && bytes.size() >= 8) {
        c.battery_level = bytes[6];
        c.is_in_pairing_mode = bytes[7] == 1;
    }
    return c;
}

std::string manufacturer_data_text(const ManufacturerData& data) {
    std::string out = "{";
    bool first = true;
    // std::map iterates in ascending company id, so the text always lists ids in that order.
    for (const auto& [company, bytes] : data) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", company, debug_fmt::byte_list(bytes));
    }
    out += "}";
    return out;
}

std::string debug_text(const BLEDeviceInfo& info) {
    return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                       debug_fmt::quoted(info.manufacturer), debug_fmt::quoted(info.model),
                       debug_fmt::quoted(info.serial), debug_fmt::quoted(info.hardware),
                       debug_fmt::quoted(info.firmware));
}

}  // namespace qn::ble
