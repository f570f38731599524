#include "python/eeg_cap/tcp_commands.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "eeg_cap/data.hpp"
#include "proto/eeg_cap/enums.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "python/binding/awaitable.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::py {
namespace {

namespace cap = qn::proto::eeg_cap;
namespace eeg_pb = cap::eeg_pb;
namespace data = qn::eeg_cap::data;
using qn::utils::SharedTcpClient;

// EegAcqRequest.mode values the commands use.
constexpr auto kEegModeNormal = static_cast<eeg_pb::EegModeScope_EegMode>(1);

using Command = asio::awaitable<std::uint32_t>;

// Frames `message` with a freshly drawn id and returns the awaitable that sends it. The id is
// drawn now, in the Python call, so it is spent even when the awaitable is never created.
template <typename Fill>
Command send_request(const SharedTcpClient& client, Fill&& fill) {
    eeg_pb::AppMain message;
    message.set_msg_id(cap::next_msg_id());
    fill(message);
    cap::Request request = cap::encode_app_to_mcu(std::move(message));
    return send_frame(client, request.msg_id, std::move(request.frame));
}

Command get_device_info(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) { m.mutable_device_info_req()->set_value(true); });
}

Command start_eeg_stream(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) {
        auto* eeg = m.mutable_eeg();
        eeg->mutable_enable()->set_value(true);
        eeg->set_mode(kEegModeNormal);
    });
}

// Acquisition off and nothing else; also what stopping a lead-off check sends.
void eeg_off(eeg_pb::AppMain& m) { m.mutable_eeg()->mutable_enable()->set_value(false); }

Command stop_eeg_stream(const SharedTcpClient& self) { return send_request(self, &eeg_off); }

Command start_imu_stream(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) { m.mutable_imu()->mutable_enable()->set_value(true); });
}

Command stop_imu_stream(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) { m.mutable_imu()->mutable_enable()->set_value(false); });
}

Command get_eeg_config(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) {
        auto* eeg = m.mutable_eeg();
        eeg->mutable_config_req()->set_value(true);
        eeg->mutable_lead_off_req()->set_value(true);
        eeg->mutable_mode_req()->set_value(true);
    });
}

Command get_imu_config(const SharedTcpClient& self) {
    return send_request(self, [](eeg_pb::AppMain& m) { m.mutable_imu()->mutable_config_req()->set_value(true); });
}

// Configuring the EEG also switches its acquisition off; start_eeg_stream switches it on again.
Command set_eeg_config(const SharedTcpClient& self, cap::EegSampleRate fs, cap::EegSignalGain gain,
                       cap::EegSignalSource signal) {
    return send_request(self, [&](eeg_pb::AppMain& m) {
        auto* eeg = m.mutable_eeg();
        auto* config = eeg->mutable_config();
        config->set_freq(static_cast<eeg_pb::EegSampleRateScope_EegSampleRate>(fs));
        config->set_gain(static_cast<eeg_pb::EegSignalGainScope_EegSignalGain>(gain));
        config->set_source(static_cast<eeg_pb::EegSignalSourceScope_EegSignalSource>(signal));
        eeg->mutable_enable()->set_value(false);
    });
}

Command set_imu_config(const SharedTcpClient& self, cap::ImuSampleRate fs) {
    return send_request(self, [&](eeg_pb::AppMain& m) {
        m.mutable_imu()->mutable_config()->set_freq(static_cast<eeg_pb::ImuSampleRateScope_ImuSampleRate>(fs));
    });
}

// ---- the lead-off check ------------------------------------------------------------------------

// One lead-off request (acquisition off, then lead-off on `chip`) for the next chip of a loop of
// lead-off run `run`. The request is built, and logged, before the client lock is taken: nothing
// logs under it. Whether the run is still current is asked again once the lock is held: a stop or
// a new start ends the run before its own request queues for that lock, so a request of an ended
// run never follows it on the stream.
// The outcome goes nowhere: the lead-off procedure cannot wait for it, and a lost connection
// shows in the data that stops arriving.
asio::awaitable<void> send_leadoff_request(SharedTcpClient client, std::uint64_t run, std::uint8_t chip,
                                           std::uint8_t freq, std::uint8_t current) {
    if (!data::leadoff_run_current(run)) co_return;
    cap::Request request = cap::encode_leadoff_start(chip, freq, current);
    auto guard = co_await client->mutex.lock();
    if (!data::leadoff_run_current(run)) co_return;
    (void)co_await client->client.send(request.msg_id, std::move(request.frame));
}

// The sender the lead-off procedure calls, on its dispatch thread, to request the next chip: it
// only starts the send and returns. It holds the client for as long as it stays installed.
std::shared_ptr<const data::LeadoffSender> make_leadoff_sender(SharedTcpClient client, std::uint64_t run) {
    return std::make_shared<const data::LeadoffSender>(
        [client = std::move(client), run](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
            qn::runtime::spawn_detached(send_leadoff_request(client, run, chip, freq, current), "lead-off request");
        });
}

Command start_leadoff_check(const SharedTcpClient& self, bool loop_check, cap::LeadOffFreq freq,
                            cap::LeadOffCurrent current) {
    const auto f = static_cast<std::uint8_t>(freq);
    const auto i = static_cast<std::uint8_t>(current);
    const std::uint64_t run = data::reset_leadoff(loop_check, f, i);
    data::set_leadoff_sender(make_leadoff_sender(self, run));
    cap::Request request = cap::encode_leadoff_start(1, f, i);
    return send_frame(self, request.msg_id, std::move(request.frame));
}

// Ends the loop before the request is made, so that no request for a next chip follows it.
Command stop_leadoff_check(const SharedTcpClient& self) {
    clear_imp_data_callback();
    data::stop_leadoff();
    return send_request(self, &eeg_off);
}

// ---- signatures --------------------------------------------------------------------------------

constexpr CallSignature no_args(const char* name) { return CallSignature{name, "PyTcpClient", nullptr, 0, 0}; }

inline constexpr CallSignature kGetDeviceInfoSig = no_args("get_device_info");
inline constexpr CallSignature kStopLeadoffSig = no_args("stop_leadoff_check");
inline constexpr CallSignature kStartEegSig = no_args("start_eeg_stream");
inline constexpr CallSignature kStopEegSig = no_args("stop_eeg_stream");
inline constexpr CallSignature kStartImuSig = no_args("start_imu_stream");
inline constexpr CallSignature kStopImuSig = no_args("stop_imu_stream");
inline constexpr CallSignature kGetEegConfigSig = no_args("get_eeg_config");
inline constexpr CallSignature kGetImuConfigSig = no_args("get_imu_config");
QN_SIGNATURE(kStartLeadoffSig, "start_leadoff_check", "PyTcpClient", 3, "loop_check", "freq", "current");
QN_SIGNATURE(kSetEegConfigSig, "set_eeg_config", "PyTcpClient", 3, "fs", "gain", "signal");
QN_SIGNATURE(kSetImuConfigSig, "set_imu_config", "PyTcpClient", 1, "fs");

}  // namespace

void describe_eeg_cap_commands(ClassBuilder<PyTcpClientClass>& b) {
    b.method<&get_device_info, kGetDeviceInfoSig>(QN_METHOD_DOC("get_device_info", "($self)"));
    b.method<&start_leadoff_check, kStartLeadoffSig>(
        QN_METHOD_DOC("start_leadoff_check", "($self, loop_check, freq, current)"));
    b.method<&stop_leadoff_check, kStopLeadoffSig>(QN_METHOD_DOC("stop_leadoff_check", "($self)"));
    b.method<&start_eeg_stream, kStartEegSig>(QN_METHOD_DOC("start_eeg_stream", "($self)"));
    b.method<&stop_eeg_stream, kStopEegSig>(QN_METHOD_DOC("stop_eeg_stream", "($self)"));
    b.method<&start_imu_stream, kStartImuSig>(QN_METHOD_DOC("start_imu_stream", "($self)"));
    b.method<&stop_imu_stream, kStopImuSig>(QN_METHOD_DOC("stop_imu_stream", "($self)"));
    b.method<&get_eeg_config, kGetEegConfigSig>(QN_METHOD_DOC("get_eeg_config", "($self)"));
    b.method<&get_imu_config, kGetImuConfigSig>(QN_METHOD_DOC("get_imu_config", "($self)"));
    b.method<&set_eeg_config, kSetEegConfigSig>(QN_METHOD_DOC("set_eeg_config", "($self, fs, gain, signal)"));
    b.method<&set_imu_config, kSetImuConfigSig>(QN_METHOD_DOC("set_imu_config", "($self, fs)"));
}

}  // namespace qn::py
