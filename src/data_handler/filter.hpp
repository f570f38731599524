// Process-wide filter banks for the 32 EEG channels, the selected kind of mains noise, mains
// removal, the impedance band filter and downsampling.
//
// The banks hold per channel a 49-51 Hz band-stop (50 Hz mains), a 59-61 Hz band-stop (60 Hz
// mains) and a 30-32 Hz band-pass (lead-off impedance band) at one common sampling rate, 250 Hz
// until reconfigured. Python callers and the lead-off procedure share the channel state.
//
// Errors: a channel index above 31 throws std::out_of_range before any section runs; the Python
// layer turns escaping C++ exceptions into its native-fault exception. Every lock is a scoped
// guard, so a throw leaves no lock held and no state changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "data_handler/enums.hpp"
#include "data_handler/filter_qn.hpp"

namespace qn::dsp {

inline constexpr std::size_t kBankChannels = 32;
inline constexpr double kBankDefaultFs = 250.0;
inline constexpr NoiseTypes kDefaultNoiseType = NoiseTypes::FIFTY_AND_SIXTY;

// Published initial coefficients of the banks (the band formulas at 250 Hz to within a few units
// in the last place; these constants, not a start-up computation, are the initial values).
inline constexpr BandCoefficients kNotch50HzDefaults{
    0.965080986344734, 1.214493479318978, -2.2978033419137995, 1.1720716293477162,
    -0.9313816821269026, 1.2364584643335808, 2.382207383505539};
inline constexpr BandCoefficients kNotch60HzDefaults{
    0.965080986344734, 0.2467782611297855, -1.9441717846913507, 0.2381583792217435,
    -0.9313816821269026, 0.25124142285106943, 2.0157805631390575};
// r and s are unused by a band-pass section.
inline constexpr BandCoefficients kImpedanceBandDefaults{
    0.0006098547187172994, 2.796465747851274, -3.8845937646265196, 2.698786137029781,
    -0.9313816821269026, 0.0, 0.0};

// Mains and impedance bands (lower, upper half-power frequency in Hz).
inline constexpr double kNotch50HzLow = 49.0, kNotch50HzHigh = 51.0;
inline constexpr double kNotch60HzLow = 59.0, kNotch60HzHigh = 61.0;
inline constexpr double kImpedanceBandLow = 30.0, kImpedanceBandHigh = 32.0;

// One set of banks plus its noise kind. The process-wide instance is FilterBanks::global();
// separate instances exist so that the behaviour can be tested from a known fresh state.
//
// Locks, always taken in this order and released in reverse:
//   noise_mutex_    guards noise_type_; remove_env_noise holds it for its whole run so that a
//                   concurrent reconfiguration never splits a run between two configurations.
//   notch50_mutex_  guards notch50_ (coefficients and state).
//   notch60_mutex_  guards notch60_.
//   impedance_mutex_ guards impedance_; apply_impendance_filter takes only this one.
// Nothing here logs, calls Python or takes a lock of another component while holding them.
class FilterBanks {
public:
    FilterBanks();
    FilterBanks(const FilterBanks&) = delete;
    FilterBanks& operator=(const FilterBanks&) = delete;

    // Process-wide banks: made on first use, never destroyed.
    static FilterBanks& global();

    // Stores the noise kind and sets every channel of all three banks to newly computed
    // coefficients for `fs`, with zero state (even when fs is unchanged). Throws
    // std::invalid_argument for a code outside NoiseTypes (nothing changed).
    void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs);

    // Runs the channel's mains band-stop section(s) for the current noise kind. Throws
    // std::out_of_range for channel >= 32 (nothing changed).
    std::vector<double> remove_env_noise(std::span<const double> data, std::size_t channel);
    void remove_env_noise_in_place(std::span<double> data, std::size_t channel);

    // Runs the channel's 30-32 Hz band-pass section in place. Throws std::out_of_range for
    // channel >= 32 (nothing changed).
    void apply_impendance_filter_in_place(std::span<double> data, std::size_t channel);

    // Snapshots, for inspection and tests.
    NoiseTypes noise_type() const;
    BandStopFilter notch_50hz(std::size_t channel) const;
    BandStopFilter notch_60hz(std::size_t channel) const;
    BandPassFilter impedance_band(std::size_t channel) const;

private:
    template <typename Run>
    void remove_env_noise_impl(std::size_t channel, Run&& run);

    mutable std::mutex noise_mutex_;
    NoiseTypes noise_type_ = kDefaultNoiseType;
    mutable std::mutex notch50_mutex_;
    std::array<BandStopFilter, kBankChannels> notch50_;
    mutable std::mutex notch60_mutex_;
    std::array<BandStopFilter, kBankChannels> notch60_;
    mutable std::mutex impedance_mutex_;
    std::array<BandPassFilter, kBankChannels> impedance_;
};

// The process-wide operations (on FilterBanks::global()).
void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs);
// Leaves `data` untouched and returns the filtered samples.
std::vector<double> remove_env_noise(std::span<const double> data, std::size_t channel);
// Filters `data` where it is (for callers that already own a converted buffer).
void remove_env_noise_in_place(std::span<double> data, std::size_t channel);
// Filters `data` in place and returns it.
std::vector<double> apply_impendance_filter(std::vector<double> data, std::size_t channel);
void apply_impendance_filter_in_place(std::span<double> data, std::size_t channel);

// Reduces each whole window of `window_size` samples to one value (two for Extremes); the last
// size % window_size samples are dropped. Throws std::invalid_argument for window_size 0 and
// for an operation code outside the table, std::domain_error when Max, Min or Extremes have to
// compare a NaN (a window of two or more samples containing NaN).
std::vector<double> apply_downsampling(std::span<const double> data, std::uint64_t window_size,
                                       DownsamplingOperations operation);

}  // namespace qn::dsp
