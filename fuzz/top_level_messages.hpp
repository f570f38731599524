// The top-level message types of the three schemas, in the order in which the fuzz targets pick
// them by their input's first byte (the seed files of fuzz/seeds/ start with these indices).
#pragma once

#include <cstddef>

#include <google/protobuf/message.h>

#include "corvane_proto.pb.h"
#include "edu_proto.pb.h"
#include "eeg_cap_proto.pb.h"

namespace fuzz_targets {

namespace hand = qn_device_sdk::generated::corvane_proto;
namespace eeg = qn_device_sdk::generated::eeg_cap_proto;
namespace kit = qn_device_sdk::generated::edu_proto;

inline const google::protobuf::Message* const kPrototypes[] = {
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
inline constexpr std::size_t kCount = sizeof(kPrototypes) / sizeof(kPrototypes[0]);

}  // namespace fuzz_targets
