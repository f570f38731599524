// The eeg_cap module's enumeration classes: the cap's sample rates, gain, signal source, IMU
// sample rate, Wi-Fi security and the lead-off chip, frequency and current.
#pragma once

#include "proto/eeg_cap/enums.hpp"
#include "python/binding/enum_class.hpp"

namespace qn::py {

#define QN_EEG_CAP_ENUM(DEF, NATIVE, NAME, MEMBERS)                 \
    struct DEF {                                                   \
        using Native = qn::proto::eeg_cap::NATIVE;                 \
        static constexpr const char* kName = NAME;                 \
        static constexpr bool kHasConstructor = true;              \
        static constexpr auto& kMembers = qn::proto::eeg_cap::MEMBERS; \
    }

QN_EEG_CAP_ENUM(EegSampleRateEnum, EegSampleRate, "EegSampleRate", kEegSampleRateMembers);
QN_EEG_CAP_ENUM(EegSignalGainEnum, EegSignalGain, "EegSignalGain", kEegSignalGainMembers);
QN_EEG_CAP_ENUM(EegSignalSourceEnum, EegSignalSource, "EegSignalSource", kEegSignalSourceMembers);
// The cap's class; the kit's module has a different class of the same name.
QN_EEG_CAP_ENUM(EegImuSampleRateEnum, ImuSampleRate, "ImuSampleRate", kImuSampleRateMembers);
QN_EEG_CAP_ENUM(WiFiSecurityEnum, WiFiSecurity, "WiFiSecurity", kWiFiSecurityMembers);
QN_EEG_CAP_ENUM(LeadOffChipEnum, LeadOffChip, "LeadOffChip", kLeadOffChipMembers);
QN_EEG_CAP_ENUM(LeadOffFreqEnum, LeadOffFreq, "LeadOffFreq", kLeadOffFreqMembers);
QN_EEG_CAP_ENUM(LeadOffCurrentEnum, LeadOffCurrent, "LeadOffCurrent", kLeadOffCurrentMembers);

#undef QN_EEG_CAP_ENUM

}  // namespace qn::py

QN_PY_ENUM(qn::py::EegSampleRateEnum);
QN_PY_ENUM(qn::py::EegSignalGainEnum);
QN_PY_ENUM(qn::py::EegSignalSourceEnum);
QN_PY_ENUM(qn::py::EegImuSampleRateEnum);
QN_PY_ENUM(qn::py::WiFiSecurityEnum);
QN_PY_ENUM(qn::py::LeadOffChipEnum);
QN_PY_ENUM(qn::py::LeadOffFreqEnum);
QN_PY_ENUM(qn::py::LeadOffCurrentEnum);
