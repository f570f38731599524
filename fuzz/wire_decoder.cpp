// Fuzz target of the wire decoder: the first byte picks one top-level message type of the three
// schemas, the rest is decoded as that message. A successful decode is also printed as debug
// text and re-encoded; the re-encoded bytes must decode again to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>


#include "corvane_proto.pb.h"
#include "edu_proto.pb.h"
#include "eeg_cap_proto.pb.h"
#include "proto/debug_text.hpp"
#include "proto/wire_decoder.hpp"
#include "proto/wire_encoder.hpp"

namespace {

namespace hand = qn_device_sdk::generated::corvane_proto;
namespace eeg = qn_device_sdk::generated::eeg_cap_proto;
namespace kit = qn_device_sdk::generated::edu_proto;

const google::protobuf::Message* const kPrototypes[] = {
    &hand::UAppToMtr::default_instance(),     &hand::UMtrToApp::default_instance(),
    &hand::UMainToMtr::default_instance(),    &hand::UMtrToMain::default_instance(),
    &hand::UAppToMainStd::default_instance(), &hand::UMainToAppStd::default_instance(),
    &hand::UAppToMainPrem::default_instance(), &hand::UMainToAppPrem::default_instance(),
    &eeg::AppBle::default_instance(),         &eeg::BleApp::default_instance(),
    &eeg::AppMain::default_instance(),        &eeg::MainApp::default_instance(),
    &kit::AppDongle::default_instance(),      &kit::DongleApp::default_instance(),
    &kit::AppSensor::default_instance(),      &kit::SensorApp::default_instance(),
    &kit::AppToControlBox::default_instance(), &kit::ControlBoxToApp::default_instance(),
};
constexpr std::size_t kCount = sizeof(kPrototypes) / sizeof(kPrototypes[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto* proto = kPrototypes[data[0] % kCount];
    std::unique_ptr<google::protobuf::Message> msg(proto->New());
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    const auto error = qn::proto::decode(payload, *msg);
    if (error) {
        (void)error->debug_text();
        return 0;
    }
    (void)qn::proto::debug_text(*msg);
    const auto bytes = qn::proto::encode(*msg);
    if (bytes.size() != qn::proto::encoded_len(*msg)) std::abort();
    std::unique_ptr<google::protobuf::Message> again(proto->New());
    if (qn::proto::decode(bytes, *again)) std::abort();
    // Floats compare by value, so a NaN never equals itself: compare the encodings instead.
    if (qn::proto::encode(*again) != bytes) std::abort();
    return 0;
}
