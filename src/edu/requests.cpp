/*
 * Builds the kit's request frames. Dongle requests wrap a message type in an AppDongle. Sensor
 * requests copy a SensorRequest's command and optional configurations into an AppToControlBox or
 * an AppSensor, chosen by the control-box mode. Every frame gets its id from the shared edu
 * message counter before it is encoded. afe_config_request and imu_config_request only fill a
 * SensorRequest, which is then passed to sensor_request.
 */
#include "edu/requests.hpp"

#include "proto/family_decoders.hpp"

namespace qn::edu {

namespace builder = qn::proto::edu_msg_builder;

Result<BuiltFrame> dongle_request(kit_pb::DongleMsgTypeScope::DongleMsgType msg_type) {
    kit_pb::AppDongle message;
    message.set_msg_id(builder::next_edu_msg_id());
    message.set_msg_type(msg_type);
    return builder::encode_app_to_dongle(std::move(message));
}

Result<BuiltFrame> sensor_request(const SensorRequest& request) {
    // The id is drawn once, before the mode is read, so each call uses exactly one id whichever
    // message type it builds.
    const std::uint32_t msg_id = builder::next_edu_msg_id();
    // The mode is read once per request, so a mode change takes effect at the next request built.
    if (qn::proto::edu_control_box_mode().load(std::memory_order_acquire)) {
        kit_pb::AppToControlBox message;
        message.set_msg_id(msg_id);
        message.set_msg_cmd(request.msg_cmd);
        // An absent optional leaves the field unset rather than sending a default configuration.
        if (request.afe_config) *message.mutable_afe_config() = *request.afe_config;
        if (request.imu_config) *message.mutable_imu_config() = *request.imu_config;
        return builder::encode_app_to_mcu(std::move(message));
    }
    kit_pb::AppSensor message;
    message.set_msg_id(msg_id);
    message.set_msg_cmd(request.msg_cmd);
    if (request.afe_config) *message.mutable_afe_config() = *request.afe_config;
    if (request.imu_config) *message.mutable_imu_config() = *request.imu_config;
    return builder::encode_app_to_sensor(std::move(message));
}

SensorRequest afe_config_request(qn::proto::edu::AfeSampleRate rate, std::uint32_t channel_bits) {
    SensorRequest request;
    request.msg_cmd = kit_pb::MsgCmdScope::REQ_NONE;
    kit_pb::AfeConfig config;
    // The cast keeps the enum's numeric value, so each AfeSampleRate becomes the generated value
    // with the same number.
    config.set_sample_rate(static_cast<kit_pb::AfeSampleRateScope::AfeSampleRate>(rate));
    config.set_channel_bits(channel_bits);
    request.afe_config = std::move(config);
    return request;
}

SensorRequest imu_config_request(qn::proto::edu::ImuSampleRate rate) {
    SensorRequest request;
    request.msg_cmd = kit_pb::MsgCmdScope::REQ_NONE;
    kit_pb::ImuConfig config;
    config.set_imu_mode(kit_pb::ImuModeScope::ACC_GYRO);
    config.set_imu_sr(static_cast<kit_pb::ImuSampleRateScope::ImuSampleRate>(rate));
    config.set_port(kit_pb::PortScope::PORT_NONE);
    config.set_data_type(kit_pb::DataTypeScope::TYPE_UNSPECIFIED);
    request.imu_config = std::move(config);
    return request;
}

}  // namespace qn::edu
