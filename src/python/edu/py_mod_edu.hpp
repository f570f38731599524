// The `edu` submodule: the kit's enumerations, PyEduDevice and the buffer functions.
#pragma once

#include "proto/edu/enums.hpp"
#include "python/binding/class_builder.hpp"
#include "python/binding/enum_class.hpp"
#include "serial/serial_stream.hpp"

namespace qn::py {

struct EduSamplingRateEnum {
    using Native = qn::proto::edu::SamplingRate;
    static constexpr const char* kName = "SamplingRate";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::edu::kSamplingRateMembers;
};

struct EduAfeSampleRateEnum {
    using Native = qn::proto::edu::AfeSampleRate;
    static constexpr const char* kName = "AfeSampleRate";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::edu::kAfeSampleRateMembers;
};

// Not the eeg_cap class of the same name: a member of one is refused where the other is expected.
struct EduImuSampleRateEnum {
    using Native = qn::proto::edu::ImuSampleRate;
    static constexpr const char* kName = "ImuSampleRate";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::edu::kImuSampleRateMembers;
};

struct EduMagSampleRateEnum {
    using Native = qn::proto::edu::MagSampleRate;
    static constexpr const char* kName = "MagSampleRate";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::edu::kMagSampleRateMembers;
};

struct EduCtrlBoxPortEnum {
    using Native = qn::proto::edu::CtrlBoxPort;
    static constexpr const char* kName = "CtrlBoxPort";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::proto::edu::kCtrlBoxPortMembers;
};

// One kit on one serial port: the serial-stream state of PySerialStream.
struct PyEduDeviceClass {
    using Value = qn::serial::SerialStreamState;
    static constexpr const char* kName = "PyEduDevice";
    static constexpr const char* kTextSignature = "(port_name, baudrate)";
    static void describe(ClassBuilder<PyEduDeviceClass>& b);
};

// The edu module's buffer functions (the eeg_cap module has functions of the same names).
namespace edu {
PyMethodDef* set_afe_buffer_cfg_def();
PyMethodDef* set_imu_buffer_cfg_def();
PyMethodDef* clear_afe_buffer_def();
PyMethodDef* clear_imu_buffer_def();
PyMethodDef* get_afe_buffer_def();
PyMethodDef* get_imu_buffer_def();
}  // namespace edu

}  // namespace qn::py

QN_PY_ENUM(qn::py::EduSamplingRateEnum);
QN_PY_ENUM(qn::py::EduAfeSampleRateEnum);
QN_PY_ENUM(qn::py::EduImuSampleRateEnum);
QN_PY_ENUM(qn::py::EduMagSampleRateEnum);
QN_PY_ENUM(qn::py::EduCtrlBoxPortEnum);
