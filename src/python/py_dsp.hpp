// The signal-processing part of the Python module: the enumerations NoiseTypes and
// DownsamplingOperations, the four Butterworth filter classes, and the functions over the
// process-wide filter banks, downsampling and the amplitude spectrum.
#pragma once

#include "data_handler/enums.hpp"
#include "data_handler/filter_qn.hpp"
#include "python/binding/class_builder.hpp"
#include "python/binding/enum_class.hpp"

namespace qn::py {

struct NoiseTypesEnum {
    using Native = qn::dsp::NoiseTypes;
    static constexpr const char* kName = "NoiseTypes";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::dsp::kNoiseTypesMembers;
};

struct DownsamplingOperationsEnum {
    using Native = qn::dsp::DownsamplingOperations;
    static constexpr const char* kName = "DownsamplingOperations";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::dsp::kDownsamplingOperationsMembers;
};

struct LowPassFilterClass {
    using Value = qn::dsp::LowPassFilter;
    static constexpr const char* kName = "LowPassFilter";
    static constexpr const char* kTextSignature = "(fs, fl)";
    static void describe(ClassBuilder<LowPassFilterClass>& b);
};

struct HighPassFilterClass {
    using Value = qn::dsp::HighPassFilter;
    static constexpr const char* kName = "HighPassFilter";
    static constexpr const char* kTextSignature = "(fs, fu)";
    static void describe(ClassBuilder<HighPassFilterClass>& b);
};

struct BandPassFilterClass {
    using Value = qn::dsp::BandPassFilter;
    static constexpr const char* kName = "BandPassFilter";
    static constexpr const char* kTextSignature = "(fs, fl, fu)";
    static void describe(ClassBuilder<BandPassFilterClass>& b);
};

struct BandStopFilterClass {
    using Value = qn::dsp::BandStopFilter;
    static constexpr const char* kName = "BandStopFilter";
    static constexpr const char* kTextSignature = "(fs, fl, fu)";
    static void describe(ClassBuilder<BandStopFilterClass>& b);
};

// Top module: apply_downsampling(data, window_size, operation).
PyMethodDef* apply_downsampling_def();
// Top module: set_env_noise_filter_cfg(noise_type, fs).
PyMethodDef* set_env_noise_filter_cfg_def();
// Top module: remove_env_noise(data, channel).
PyMethodDef* remove_env_noise_def();
// eeg_cap: calculate_fft_data(data, fs).
PyMethodDef* calculate_fft_data_def();
// eeg_cap: apply_impendance_filter(data, channel).
PyMethodDef* apply_impendance_filter_def();

}  // namespace qn::py

QN_PY_ENUM(qn::py::NoiseTypesEnum);
QN_PY_ENUM(qn::py::DownsamplingOperationsEnum);
