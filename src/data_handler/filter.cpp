/*
 * Keeps, per FilterBanks object, three banks of 32 per-channel filters, each bank behind its own
 * mutex, and forwards the free functions to the never-destroyed global instance. Reconfiguration
 * builds one prototype per bank outside any lock and then copies it over every channel. Noise
 * removal holds the noise-kind lock for its whole run and picks one or both notch banks from that
 * kind. Downsampling needs no stored state: it cuts the input into whole windows and reduces each
 * one with the chosen operation.
 */
#include "data_handler/filter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "data_handler/median.hpp"

namespace qn::dsp {

namespace {

template <typename Filter, std::size_t... I>
std::array<Filter, sizeof...(I)> filled(const BandCoefficients& c, std::index_sequence<I...>) {
    return {{((void)I, Filter(c))...}};
}

template <typename Filter>
std::array<Filter, kBankChannels> filled(const BandCoefficients& c) {
    return filled<Filter>(c, std::make_index_sequence<kBankChannels>{});
}

// Called before any lock is taken, so a bad index throws with every filter untouched.
void check_channel(std::size_t channel) {
    if (channel >= kBankChannels) {
        throw std::out_of_range("channel " + std::to_string(channel) +
                                " is out of range: the filter banks have 32 channels (0 to 31)");
    }
}

}  // namespace

FilterBanks::FilterBanks()
    : notch50_(filled<BandStopFilter>(kNotch50HzDefaults)),
      notch60_(filled<BandStopFilter>(kNotch60HzDefaults)),
      impedance_(filled<BandPassFilter>(kImpedanceBandDefaults)) {}

// A function-local static is initialised once even when first calls race, so every caller gets the
// same object.
FilterBanks& FilterBanks::global() {
    // Never destroyed: the lead-off procedure may run on a worker thread during shutdown.
    static FilterBanks* banks = new FilterBanks();
    return *banks;
}

void FilterBanks::set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) {
    if (!noise_type_from_code(static_cast<std::uint8_t>(noise_type))) {
        throw std::invalid_argument("unknown noise type " +
                                    std::to_string(static_cast<unsigned>(noise_type)));
    }
    // Compute first (this cannot fail for these bands), then publish under the locks.
    const BandStopFilter notch50(fs, kNotch50HzLow, kNotch50HzHigh);
    const BandStopFilter notch60(fs, kNotch60HzLow, kNotch60HzHigh);
    const BandPassFilter band(fs, kImpedanceBandLow, kImpedanceBandHigh);

    // Locks follow the documented order (noise, 50 Hz, 60 Hz, impedance), the same order
    // remove_env_noise_impl uses, so the two cannot deadlock. Copying the prototype into every
    // channel also resets each delay state to zero.
    std::lock_guard noise_lock(noise_mutex_);
    noise_type_ = noise_type;
    std::lock_guard lock50(notch50_mutex_);
    std::lock_guard lock60(notch60_mutex_);
    std::lock_guard lock_band(impedance_mutex_);
    notch50_.fill(notch50);
    notch60_.fill(notch60);
    impedance_.fill(band);
}

// noise_mutex_ stays held while the sections are chosen and run, so the kind that is read is the
// kind that is used. For FIFTY_AND_SIXTY the 50 Hz lock comes before the 60 Hz one, keeping the
// global order. `run` gets the first section and either the second one or nullptr.
template <typename Run>
void FilterBanks::remove_env_noise_impl(std::size_t channel, Run&& run) {
    check_channel(channel);
    std::lock_guard noise_lock(noise_mutex_);
    switch (noise_type_) {
        case NoiseTypes::FIFTY: {
            std::lock_guard lock50(notch50_mutex_);
            run(&notch50_[channel], nullptr);
            break;
        }
        case NoiseTypes::SIXTY: {
            std::lock_guard lock60(notch60_mutex_);
            run(&notch60_[channel], nullptr);
            break;
        }
        case NoiseTypes::FIFTY_AND_SIXTY: {
            std::lock_guard lock50(notch50_mutex_);
            std::lock_guard lock60(notch60_mutex_);
            run(&notch50_[channel], &notch60_[channel]);
            break;
        }
    }
}

std::vector<double> FilterBanks::remove_env_noise(std::span<const double> data, std::size_t channel) {
    std::vector<double> out;
    // The result is allocated before any lock is taken; the sections then write into it.
    out.resize(data.size());
    // The first section reads `data` and writes `out`, then the second works on `out` in place, so
    // the 60 Hz notch sees the 50 Hz output. For empty data both runs do nothing.
    remove_env_noise_impl(channel, [&](BandStopFilter* first, BandStopFilter* second) {
        first->run(data.data(), out.data(), data.size());
        if (second != nullptr) second->filter_in_place(out);
    });
    return out;
}

void FilterBanks::remove_env_noise_in_place(std::span<double> data, std::size_t channel) {
    remove_env_noise_impl(channel, [&](BandStopFilter* first, BandStopFilter* second) {
        first->filter_in_place(data);
        if (second != nullptr) second->filter_in_place(data);
    });
}

void FilterBanks::apply_impendance_filter_in_place(std::span<double> data, std::size_t channel) {
    check_channel(channel);
    std::lock_guard lock_band(impedance_mutex_);
    impedance_[channel].filter_in_place(data);
}

NoiseTypes FilterBanks::noise_type() const {
    std::lock_guard noise_lock(noise_mutex_);
    return noise_type_;
}

// The copy is taken under the bank's lock, so its coefficients and state come from one moment, and
// later runs leave it unchanged.
BandStopFilter FilterBanks::notch_50hz(std::size_t channel) const {
    check_channel(channel);
    std::lock_guard lock(notch50_mutex_);
    return notch50_[channel];
}

BandStopFilter FilterBanks::notch_60hz(std::size_t channel) const {
    check_channel(channel);
    std::lock_guard lock(notch60_mutex_);
    return notch60_[channel];
}

BandPassFilter FilterBanks::impedance_band(std::size_t channel) const {
    check_channel(channel);
    std::lock_guard lock(impedance_mutex_);
    return impedance_[channel];
}

void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) {
    FilterBanks::global().set_env_noise_filter_cfg(noise_type, fs);
}

std::vector<double> remove_env_noise(std::span<const double> data, std::size_t channel) {
    return FilterBanks::global().remove_env_noise(data, channel);
}

void remove_env_noise_in_place(std::span<double> data, std::size_t channel) {
    FilterBanks::global().remove_env_noise_in_place(data, channel);
}

// The vector is taken by value, so only this copy is filtered; the caller's vector changes only if
// it was moved in.
std::vector<double> apply_impendance_filter(std::vector<double> data, std::size_t channel) {
    FilterBanks::global().apply_impendance_filter_in_place(data, channel);
    return data;
}

void apply_impendance_filter_in_place(std::span<double> data, std::size_t channel) {
    FilterBanks::global().apply_impendance_filter_in_place(data, channel);
}

// --- downsampling ---------------------------------------------------------------------------

namespace {

[[noreturn]] void nan_comparison() {
    throw std::domain_error("cannot compare NaN samples in a downsampling window");
}

// Largest sample; a later sample equal to the current maximum replaces it.
double window_max(const double* w, std::size_t n) {
    // The NaN test comes before each comparison, because `!(best > x)` would otherwise accept or
    // skip a NaN silently. A one-sample window is returned as it is, NaN included. Among equal
    // values (0.0 and -0.0) the later one wins.
    double best = w[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double x = w[i];
        if (std::isnan(best) || std::isnan(x)) nan_comparison();
        if (!(best > x)) best = x;
    }
    return best;
}

// Smallest sample; a later equal sample does not replace the current minimum.
double window_min(const double* w, std::size_t n) {
    // The strict test keeps the earliest of equal values, so [0.0, -0.0] gives 0.0.
    double best = w[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double x = w[i];
        if (std::isnan(best) || std::isnan(x)) nan_comparison();
        if (best > x) best = x;
    }
    return best;
}

}  // namespace

std::vector<double> apply_downsampling(std::span<const double> data, std::uint64_t window_size,
                                       DownsamplingOperations operation) {
    if (window_size == 0) throw std::invalid_argument("window size must be at least 1");
    if (!downsampling_operation_from_code(static_cast<std::uint8_t>(operation))) {
        throw std::invalid_argument("unknown downsampling operation " +
                                    std::to_string(static_cast<unsigned>(operation)));
    }
    const std::size_t w = static_cast<std::size_t>(window_size);
    // Example: 10 samples with window_size 3 give 3 windows and sample 9 is dropped; Extremes then
    // returns 6 values, each window's min before its max. Fewer samples than one window give an
    // empty result.
    const std::size_t windows = data.size() / w;
    std::vector<double> out;
    out.reserve(operation == DownsamplingOperations::Extremes ? windows * 2 : windows);
    // One scratch serves every window, so the median's buffers are reused instead of rebuilt per
    // window.
    MedianScratch median_scratch;
    for (std::size_t i = 0; i < windows; ++i) {
        const double* win = data.data() + i * w;
        switch (operation) {
            case DownsamplingOperations::Mean: {
                double sum = 0.0;
                for (std::size_t j = 0; j < w; ++j) sum += win[j];
                out.push_back(sum / static_cast<double>(w));
                break;
            }
            case DownsamplingOperations::Median:
                out.push_back(window_median(std::span<const double>(win, w), median_scratch));
                break;
            case DownsamplingOperations::Max: out.push_back(window_max(win, w)); break;
            case DownsamplingOperations::Min: out.push_back(window_min(win, w)); break;
            case DownsamplingOperations::Sum: {
                // Starting from -0.0 keeps a window made only of -0.0 at -0.0 (starting from 0.0
                // would give 0.0); for any other window the start changes nothing.
                double sum = -0.0;
                for (std::size_t j = 0; j < w; ++j) sum += win[j];
                out.push_back(sum);
                break;
            }
            case DownsamplingOperations::First: out.push_back(win[0]); break;
            case DownsamplingOperations::Last: out.push_back(win[w - 1]); break;
            case DownsamplingOperations::Extremes: {
                const double mn = window_min(win, w);
                const double mx = window_max(win, w);
                out.push_back(mn);
                out.push_back(mx);
                break;
            }
        }
    }
    return out;
}

}  // namespace qn::dsp
