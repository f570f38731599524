/*
 * Binds PyEduDevice, one kit behind a serial-stream state, and the edu module's buffer functions.
 * Each device request builds a frame with a qn::edu builder, turns a builder failure into
 * RuntimeError through frame_of, then hands the bytes to write_serial_data on the state's port.
 * The parameterless requests go through dongle() or sensor(), which differ only in the builder
 * they call. The buffer functions forward to qn::edu::data's module-wide buffers, and the *_def
 * accessors return static PyMethodDef entries for module registration.
 */
#include "python/edu/py_mod_edu.hpp"

#include <cstdint>
#include <utility>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "edu/data.hpp"
#include "edu/requests.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_serial.hpp"

namespace qn::py {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::edu::py_mod_edu";

namespace kit_pb = qn_device_sdk::generated::edu_proto;
using qn::edu::BuiltFrame;
using qn::serial::SerialStreamState;

// The frame of a built request, or RuntimeError with the builder's error.
std::vector<std::uint8_t> frame_of(Result<BuiltFrame> built) {
    // The throw happens before any write, so a request that fails to build sends nothing.
    if (!built.ok()) throw runtime_error(built.error().message());
    // The frame is moved out of the result instead of copied.
    return std::move(built.value().frame);
}

// Every request ends the same way: its frame is written through the device's port slot, at once
// if a port is open and dropped otherwise; the awaitable resolves to () either way.
PyObject* send(const SerialStreamState& self, Result<BuiltFrame> built) {
    return write_serial_data(self.port, frame_of(std::move(built)));
}

PyObject* dongle(const SerialStreamState& self, kit_pb::DongleMsgTypeScope::DongleMsgType type) {
    return send(self, qn::edu::dongle_request(type));
}

PyObject* sensor(const SerialStreamState& self, kit_pb::MsgCmdScope::MsgCmd cmd) {
    // A default request with only msg_cmd set; every other field keeps its default value.
    qn::edu::SensorRequest request;
    request.msg_cmd = cmd;
    return send(self, qn::edu::sensor_request(request));
}

PyObject* start_data_stream(const SerialStreamState& self, ExclusiveOf<MessageParserClass> py_parser) {
    // The parser behind py_parser is passed on by reference to start_serial_data_stream.
    return start_serial_data_stream(self, *py_parser.ref);
}

PyObject* get_dongle_info(const SerialStreamState& self) { return dongle(self, kit_pb::DongleMsgTypeScope::CONFIG_GET); }
PyObject* get_dongle_pair_stat(const SerialStreamState& self) { return dongle(self, kit_pb::DongleMsgTypeScope::PAIR_STAT); }
PyObject* get_dongle_pair_cfg(const SerialStreamState& self) { return dongle(self, kit_pb::DongleMsgTypeScope::PAIR_GET); }
PyObject* get_device_info(const SerialStreamState& self) { return sensor(self, kit_pb::MsgCmdScope::GET_DEVICE_INFO); }
PyObject* get_sensor_cfg(const SerialStreamState& self) { return sensor(self, kit_pb::MsgCmdScope::GET_SENSOR_CONFIG); }
PyObject* start_sensor_data_stream(const SerialStreamState& self) { return sensor(self, kit_pb::MsgCmdScope::START_DATA_STREAM); }
PyObject* stop_sensor_data_stream(const SerialStreamState& self) { return sensor(self, kit_pb::MsgCmdScope::STOP_DATA_STREAM); }

// Builds the same frame as sensor(GET_PORT_STAT) would, but logs its bytes before writing, so it
// calls frame_of and write_serial_data directly.
PyObject* get_port_stat(const SerialStreamState& self) {
    QN_INFO("get_port_stat");
    qn::edu::SensorRequest request;
    request.msg_cmd = kit_pb::MsgCmdScope::GET_PORT_STAT;
    auto frame = frame_of(qn::edu::sensor_request(request));
    QN_INFO("get_port_stat: {}", qn::debug_fmt::byte_list(frame));
    return write_serial_data(self.port, std::move(frame));
}

PyObject* set_afe_config(const SerialStreamState& self, qn::proto::edu::AfeSampleRate fs, std::uint32_t channel_bits) {
    // The AFE settings are wrapped in a sensor request, so they travel in the same frame format as
    // the other sensor commands.
    return send(self, qn::edu::sensor_request(qn::edu::afe_config_request(fs, channel_bits)));
}

PyObject* set_imu_config(const SerialStreamState& self, qn::proto::edu::ImuSampleRate fs) {
    return send(self, qn::edu::sensor_request(qn::edu::imu_config_request(fs)));
}

// The names match kTextSignature "(port_name, baudrate)" in the header.
QN_SIGNATURE(kNewSig, "__new__", "PyEduDevice", 2, "port_name", "baudrate");
QN_SIGNATURE(kStartSig, "start_data_stream", "PyEduDevice", 1, "py_parser");
QN_SIGNATURE(kAfeConfigSig, "set_afe_config", "PyEduDevice", 2, "fs", "channel_bits");
QN_SIGNATURE(kImuConfigSig, "set_imu_config", "PyEduDevice", 1, "fs");
// The parameterless requests (the interpreter itself refuses arguments to them).
inline constexpr CallSignature kDongleInfoSig{"get_dongle_info", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kPairStatSig{"get_dongle_pair_stat", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kPairCfgSig{"get_dongle_pair_cfg", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kDeviceInfoSig{"get_device_info", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kPortStatSig{"get_port_stat", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kSensorCfgSig{"get_sensor_cfg", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kStartSensorSig{"start_sensor_data_stream", "PyEduDevice", nullptr, 0, 0};
inline constexpr CallSignature kStopSensorSig{"stop_sensor_data_stream", "PyEduDevice", nullptr, 0, 0};

// --- module functions -----------------------------------------------------------------------

void set_afe_buffer_cfg(std::uint64_t buff_len) { qn::edu::data::set_afe_buffer_len(buff_len); }
void set_imu_buffer_cfg(std::uint64_t imu_buffer_len) { qn::edu::data::set_imu_buffer_len(imu_buffer_len); }
void clear_afe_buffer() { qn::edu::data::clear_afe_buffer(); }
void clear_imu_buffer() { qn::edu::data::clear_imu_buffer(); }
// take and clean are passed unchanged to qn::edu::data, which returns one inner vector per entry
// taken.
std::vector<std::vector<double>> get_afe_buffer(std::uint64_t take, bool clean) {
    return qn::edu::data::get_afe_buffer(take, clean);
}
std::vector<std::vector<std::int64_t>> get_imu_buffer(std::uint64_t take, bool clean) {
    return qn::edu::data::get_imu_buffer(take, clean);
}

QN_SIGNATURE(kAfeCfgSig, "set_afe_buffer_cfg", nullptr, 1, "buff_len");
QN_SIGNATURE(kImuCfgSig, "set_imu_buffer_cfg", nullptr, 1, "imu_buffer_len");
QN_SIGNATURE(kGetAfeSig, "get_afe_buffer", nullptr, 2, "take", "clean");
QN_SIGNATURE(kGetImuSig, "get_imu_buffer", nullptr, 2, "take", "clean");

// These entries live at namespace scope, so the pointers the *_def functions return stay valid for
// the whole program.
PyMethodDef g_set_afe_buffer_cfg = QN_FUNCTION_DEF("set_afe_buffer_cfg", "(buff_len)", set_afe_buffer_cfg, kAfeCfgSig);
PyMethodDef g_set_imu_buffer_cfg =
    QN_FUNCTION_DEF("set_imu_buffer_cfg", "(imu_buffer_len)", set_imu_buffer_cfg, kImuCfgSig);
// The clear functions are registered as no-argument functions, so they have no CallSignature.
PyMethodDef g_clear_afe_buffer = QN_NOARGS_FUNCTION_DEF("clear_afe_buffer", clear_afe_buffer);
PyMethodDef g_clear_imu_buffer = QN_NOARGS_FUNCTION_DEF("clear_imu_buffer", clear_imu_buffer);
PyMethodDef g_get_afe_buffer = QN_FUNCTION_DEF("get_afe_buffer", "(take, clean)", get_afe_buffer, kGetAfeSig);
PyMethodDef g_get_imu_buffer = QN_FUNCTION_DEF("get_imu_buffer", "(take, clean)", get_imu_buffer, kGetImuSig);

}  // namespace

void PyEduDeviceClass::describe(ClassBuilder<PyEduDeviceClass>& b) {
    // The constructor is new_serial_stream, the one PySerialStream uses, checked against kNewSig.
    b.constructor<&new_serial_stream, kNewSig>();
    b.method<&start_data_stream, kStartSig>(QN_METHOD_DOC("start_data_stream", "($self, py_parser)"));
    b.method<&get_dongle_info, kDongleInfoSig>(QN_METHOD_DOC("get_dongle_info", "($self)"));
    b.method<&get_dongle_pair_stat, kPairStatSig>(QN_METHOD_DOC("get_dongle_pair_stat", "($self)"));
    b.method<&get_dongle_pair_cfg, kPairCfgSig>(QN_METHOD_DOC("get_dongle_pair_cfg", "($self)"));
    b.method<&get_device_info, kDeviceInfoSig>(QN_METHOD_DOC("get_device_info", "($self)"));
    b.method<&get_port_stat, kPortStatSig>(QN_METHOD_DOC("get_port_stat", "($self)"));
    b.method<&get_sensor_cfg, kSensorCfgSig>(QN_METHOD_DOC("get_sensor_cfg", "($self)"));
    b.method<&start_sensor_data_stream, kStartSensorSig>(QN_METHOD_DOC("start_sensor_data_stream", "($self)"));
    b.method<&stop_sensor_data_stream, kStopSensorSig>(QN_METHOD_DOC("stop_sensor_data_stream", "($self)"));
    b.method<&set_afe_config, kAfeConfigSig>(QN_METHOD_DOC("set_afe_config", "($self, fs, channel_bits)"));
    b.method<&set_imu_config, kImuConfigSig>(QN_METHOD_DOC("set_imu_config", "($self, fs)"));
}

namespace edu {
// Each accessor returns the address of one static entry above, and the module registers that
// entry.
PyMethodDef* set_afe_buffer_cfg_def() { return &g_set_afe_buffer_cfg; }
PyMethodDef* set_imu_buffer_cfg_def() { return &g_set_imu_buffer_cfg; }
PyMethodDef* clear_afe_buffer_def() { return &g_clear_afe_buffer; }
PyMethodDef* clear_imu_buffer_def() { return &g_clear_imu_buffer; }
PyMethodDef* get_afe_buffer_def() { return &g_get_afe_buffer; }
PyMethodDef* get_imu_buffer_def() { return &g_get_imu_buffer; }
}  // namespace edu

}  // namespace qn::py
