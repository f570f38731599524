#include "python/eeg_cap/ble_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ble/lib.hpp"
#include "proto/eeg_cap/enums.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "python/ble/py_mod_ble.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"

namespace qn::py {
namespace {

namespace cap = qn::proto::eeg_cap;
namespace eeg_pb = cap::eeg_pb;

// The most payload bytes one frame can carry (its length field has 16 bits).
constexpr std::size_t kMaxPayload = 0xFFFF;
// What the message id adds to a payload at most: its tag and a 5-byte varint.
constexpr std::size_t kMaxMsgIdField = 6;

using Command = asio::awaitable<std::uint32_t>;

Command write_request_body(std::string id, eeg_pb::AppBle message, std::optional<qn::ble::PeripheralPlace> place) {
    // The request waits for its turn among the operations on the peripheral before it draws its
    // id, so that the cap gets the requests whole, in the order of the calls, with rising ids.
    std::optional<qn::ble::PeripheralTurn> turn;
    if (place) turn.emplace(co_await place->acquire());
    message.set_msg_id(cap::next_msg_id());
    cap::Request request = cap::encode_app_to_ble(std::move(message));
    auto written = co_await qn::ble::write_value(std::move(id), std::move(request.frame),
                                                 qn::ble::WriteType::WithoutResponse, std::move(turn));
    if (!written) throw runtime_error(written.error().message());
    co_return request.msg_id;
}

// Takes the request's place in the peripheral's queue now, at the call.
Command write_request(std::string id, eeg_pb::AppBle message) {
    auto place = reserve_ble_turn(id);
    return write_request_body(std::move(id), std::move(message), std::move(place));
}

// Texts long enough to overflow a frame's length field would make a frame whose length lies:
// such a request is refused at the call, before an id is drawn.
void check_fits_one_frame(const eeg_pb::AppBle& message) {
    const std::size_t size = message.ByteSizeLong() + kMaxMsgIdField;
    if (size > kMaxPayload) {
        throw value_error(fmt::format("request too long for one frame: its payload would take up to {} bytes, "
                                      "a frame carries at most {}",
                                      size, kMaxPayload));
    }
}

Command get_ble_device_info(std::string id) {
    eeg_pb::AppBle m;
    m.mutable_device_info_req()->set_value(true);
    return write_request(std::move(id), std::move(m));
}

Command get_wifi_config(std::string id) {
    eeg_pb::AppBle m;
    m.mutable_wifi_config_req()->set_value(true);
    return write_request(std::move(id), std::move(m));
}

Command get_wifi_status(std::string id) {
    eeg_pb::AppBle m;
    m.mutable_wifi_status_req()->set_value(true);
    return write_request(std::move(id), std::move(m));
}

Command set_ble_device_info(std::string id, std::string model, std::string sn) {
    eeg_pb::AppBle m;
    auto* info = m.mutable_device_info();
    info->set_model(std::move(model));
    info->set_sn(std::move(sn));
    check_fits_one_frame(m);
    return write_request(std::move(id), std::move(m));
}

// The cap's Wi-Fi configuration has no enable field: `enable` travels as band_40mhz, which is
// always present (a present 0 differs from an absent value on the wire).
Command set_wifi_config(std::string id, bool enable, cap::WiFiSecurity security, std::string ssid,
                        std::string password) {
    eeg_pb::AppBle m;
    auto* wifi = m.mutable_wifi_config();
    wifi->mutable_band_40mhz()->set_value(enable ? 1 : 0);
    auto* wpa = wifi->mutable_wpa_config();
    wpa->set_security(static_cast<eeg_pb::WiFiSecurityScope_WiFiSecurity>(security));
    wpa->set_ssid(std::move(ssid));
    wpa->set_password(std::move(password));
    check_fits_one_frame(m);
    return write_request(std::move(id), std::move(m));
}

QN_SIGNATURE(kGetBleDeviceInfoSig, "get_ble_device_info", nullptr, 1, "id");
QN_SIGNATURE(kGetWifiConfigSig, "get_wifi_config", nullptr, 1, "id");
QN_SIGNATURE(kGetWifiStatusSig, "get_wifi_status", nullptr, 1, "id");
QN_SIGNATURE(kSetBleDeviceInfoSig, "set_ble_device_info", nullptr, 3, "id", "model", "sn");
QN_SIGNATURE(kSetWifiConfigSig, "set_wifi_config", nullptr, 5, "id", "enable", "security", "ssid", "password");

PyMethodDef g_get_ble_device_info =
    QN_FUNCTION_DEF("get_ble_device_info", "(id)", get_ble_device_info, kGetBleDeviceInfoSig);
PyMethodDef g_get_wifi_config = QN_FUNCTION_DEF("get_wifi_config", "(id)", get_wifi_config, kGetWifiConfigSig);
PyMethodDef g_get_wifi_status = QN_FUNCTION_DEF("get_wifi_status", "(id)", get_wifi_status, kGetWifiStatusSig);
PyMethodDef g_set_ble_device_info =
    QN_FUNCTION_DEF("set_ble_device_info", "(id, model, sn)", set_ble_device_info, kSetBleDeviceInfoSig);
PyMethodDef g_set_wifi_config =
    QN_FUNCTION_DEF("set_wifi_config", "(id, enable, security, ssid, password)", set_wifi_config, kSetWifiConfigSig);

}  // namespace

PyMethodDef* get_ble_device_info_def() { return &g_get_ble_device_info; }
PyMethodDef* get_wifi_config_def() { return &g_get_wifi_config; }
PyMethodDef* get_wifi_status_def() { return &g_get_wifi_status; }
PyMethodDef* set_ble_device_info_def() { return &g_set_ble_device_info; }
PyMethodDef* set_wifi_config_def() { return &g_set_wifi_config; }

}  // namespace qn::py
