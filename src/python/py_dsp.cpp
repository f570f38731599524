#include "python/py_dsp.hpp"

#include <cstdint>
#include <tuple>

#include "data_handler/fft.hpp"
#include "data_handler/filter.hpp"
#include "python/binding/float_list.hpp"
#include "python/binding/function.hpp"

namespace qn::py {
namespace {

// --- filter classes -------------------------------------------------------------------------

// filter($self, iter): self is held exclusively for the whole run (taken before `iter` is
// converted, so a sequence whose items call back into the same object is refused); the
// converted buffer is filtered in place and becomes the result. A failed conversion leaves the
// state untouched because nothing runs before the whole input is converted.
template <typename Filter>
FloatList run_filter(Filter& self, FloatList iter) {
    self.filter_in_place(iter.values);
    return iter;
}

qn::dsp::LowPassFilter make_low_pass(double fs, double fl) { return qn::dsp::LowPassFilter(fs, fl); }
qn::dsp::HighPassFilter make_high_pass(double fs, double fu) { return qn::dsp::HighPassFilter(fs, fu); }
// The band constructors throw std::invalid_argument when fu <= fl: a native fault, raised as
// PanicException with the constructor's text, and no object is made.
qn::dsp::BandPassFilter make_band_pass(double fs, double fl, double fu) { return qn::dsp::BandPassFilter(fs, fl, fu); }
qn::dsp::BandStopFilter make_band_stop(double fs, double fl, double fu) { return qn::dsp::BandStopFilter(fs, fl, fu); }

QN_SIGNATURE(kLowPassNew, "__new__", "LowPassFilter", 2, "fs", "fl");
QN_SIGNATURE(kHighPassNew, "__new__", "HighPassFilter", 2, "fs", "fu");
QN_SIGNATURE(kBandPassNew, "__new__", "BandPassFilter", 3, "fs", "fl", "fu");
QN_SIGNATURE(kBandStopNew, "__new__", "BandStopFilter", 3, "fs", "fl", "fu");

QN_SIGNATURE(kLowPassFilter, "filter", "LowPassFilter", 1, "iter");
QN_SIGNATURE(kHighPassFilter, "filter", "HighPassFilter", 1, "iter");
QN_SIGNATURE(kBandPassFilter, "filter", "BandPassFilter", 1, "iter");
QN_SIGNATURE(kBandStopFilter, "filter", "BandStopFilter", 1, "iter");

constexpr const char* kFilterDoc = QN_METHOD_DOC("filter", "($self, iter)");

// Field getters of the second-order sections, in record order.
template <typename C>
void second_order_getters(ClassBuilder<C>& b) {
    using V = typename C::Value;
    b.getter("a", [](const V& v) { return v.a(); });
    b.getter("d1", [](const V& v) { return v.d1(); });
    b.getter("d2", [](const V& v) { return v.d2(); });
    b.getter("w0", [](const V& v) { return v.w0(); });
    b.getter("w1", [](const V& v) { return v.w1(); });
    b.getter("w2", [](const V& v) { return v.w2(); });
}

// Field getters shared by the band sections, in record order.
template <typename C>
void band_getters(ClassBuilder<C>& b) {
    using V = typename C::Value;
    b.getter("a", [](const V& v) { return v.a(); });
    b.getter("d1", [](const V& v) { return v.d1(); });
    b.getter("d2", [](const V& v) { return v.d2(); });
    b.getter("d3", [](const V& v) { return v.d3(); });
    b.getter("d4", [](const V& v) { return v.d4(); });
    b.getter("w0", [](const V& v) { return v.w0(); });
    b.getter("w1", [](const V& v) { return v.w1(); });
    b.getter("w2", [](const V& v) { return v.w2(); });
    b.getter("w3", [](const V& v) { return v.w3(); });
    b.getter("w4", [](const V& v) { return v.w4(); });
}

// --- module functions -----------------------------------------------------------------------

FloatList apply_downsampling(FloatList data, std::uint64_t window_size, qn::dsp::DownsamplingOperations operation) {
    return FloatList{qn::dsp::apply_downsampling(data.values, window_size, operation)};
}

void set_env_noise_filter_cfg(qn::dsp::NoiseTypes noise_type, double fs) {
    qn::dsp::set_env_noise_filter_cfg(noise_type, fs);
}

// Both bank functions filter the converted buffer in place and return it: the call allocates
// only the buffer and the result list. A channel above 31 is refused natively before any
// section runs (PanicException); the bank locks are scoped, so the banks stay usable.
FloatList remove_env_noise(FloatList data, std::uint64_t channel) {
    qn::dsp::remove_env_noise_in_place(data.values, static_cast<std::size_t>(channel));
    return data;
}

FloatList apply_impendance_filter(FloatList data, std::uint64_t channel) {
    qn::dsp::apply_impendance_filter_in_place(data.values, static_cast<std::size_t>(channel));
    return data;
}

std::tuple<FloatList, FloatList> calculate_fft_data(FloatList data, double fs) {
    qn::dsp::FftSpectrum spectrum = qn::dsp::calculate_fft_data(data.values, fs);
    return {FloatList{std::move(spectrum.frequencies)}, FloatList{std::move(spectrum.amplitudes)}};
}

QN_SIGNATURE(kDownsamplingSig, "apply_downsampling", nullptr, 3, "data", "window_size", "operation");
QN_SIGNATURE(kNoiseCfgSig, "set_env_noise_filter_cfg", nullptr, 2, "noise_type", "fs");
QN_SIGNATURE(kRemoveNoiseSig, "remove_env_noise", nullptr, 2, "data", "channel");
QN_SIGNATURE(kImpedanceSig, "apply_impendance_filter", nullptr, 2, "data", "channel");
QN_SIGNATURE(kFftSig, "calculate_fft_data", nullptr, 2, "data", "fs");

PyMethodDef g_apply_downsampling =
    QN_FUNCTION_DEF("apply_downsampling", "(data, window_size, operation)", apply_downsampling, kDownsamplingSig);
PyMethodDef g_set_env_noise_filter_cfg =
    QN_FUNCTION_DEF("set_env_noise_filter_cfg", "(noise_type, fs)", set_env_noise_filter_cfg, kNoiseCfgSig);
PyMethodDef g_remove_env_noise = QN_FUNCTION_DEF("remove_env_noise", "(data, channel)", remove_env_noise, kRemoveNoiseSig);
PyMethodDef g_apply_impendance_filter =
    QN_FUNCTION_DEF("apply_impendance_filter", "(data, channel)", apply_impendance_filter, kImpedanceSig);
PyMethodDef g_calculate_fft_data = QN_FUNCTION_DEF("calculate_fft_data", "(data, fs)", calculate_fft_data, kFftSig);

}  // namespace

void LowPassFilterClass::describe(ClassBuilder<LowPassFilterClass>& b) {
    second_order_getters(b);
    b.constructor<&make_low_pass, kLowPassNew>();
    b.method<&run_filter<qn::dsp::LowPassFilter>, kLowPassFilter>(kFilterDoc);
}

void HighPassFilterClass::describe(ClassBuilder<HighPassFilterClass>& b) {
    second_order_getters(b);
    b.constructor<&make_high_pass, kHighPassNew>();
    b.method<&run_filter<qn::dsp::HighPassFilter>, kHighPassFilter>(kFilterDoc);
}

void BandPassFilterClass::describe(ClassBuilder<BandPassFilterClass>& b) {
    band_getters(b);
    b.constructor<&make_band_pass, kBandPassNew>();
    b.method<&run_filter<qn::dsp::BandPassFilter>, kBandPassFilter>(kFilterDoc);
}

void BandStopFilterClass::describe(ClassBuilder<BandStopFilterClass>& b) {
    band_getters(b);
    using V = qn::dsp::BandStopFilter;
    b.getter("r", [](const V& v) { return v.r(); });
    b.getter("s", [](const V& v) { return v.s(); });
    b.constructor<&make_band_stop, kBandStopNew>();
    b.method<&run_filter<qn::dsp::BandStopFilter>, kBandStopFilter>(kFilterDoc);
}

PyMethodDef* apply_downsampling_def() { return &g_apply_downsampling; }
PyMethodDef* set_env_noise_filter_cfg_def() { return &g_set_env_noise_filter_cfg; }
PyMethodDef* remove_env_noise_def() { return &g_remove_env_noise; }
PyMethodDef* calculate_fft_data_def() { return &g_calculate_fft_data; }
PyMethodDef* apply_impendance_filter_def() { return &g_apply_impendance_filter; }

}  // namespace qn::py
