// Amplitude spectrum of a block of samples for the frequencies strictly between 0 and 80 Hz.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qn::dsp {

inline constexpr double kFftMaxFrequency = 80.0;

struct FftSpectrum {
    std::vector<double> frequencies;  // in ascending bin order, each 0 < f < 80
    std::vector<double> amplitudes;   // one per frequency
};

// Frequency of bin k: k * step for k <= (N - 1) / 2, (k - N) * step otherwise, with
// step = 1 / ((1 / fs) * N) (numpy.fft.fftfreq's numbering, so an odd N keeps its highest
// positive bin). The bins with 0 < f < 80 are kept in ascending k, each with the amplitude
// |X[k]| / (fs * 0.5) of the unnormalised forward DFT (divided by half the sampling rate, not
// by N / 2). Transform plans (kissfft's real transform for even N, its complex transform for
// odd N, Bluestein's algorithm for an N with a prime factor above 100) are kept per length in a
// process-wide cache of bounded size and lent to one call at a time, so calls may run on any
// threads at once. Throws only on allocation failure.
FftSpectrum calculate_fft_data(std::span<const double> data, double fs);

// Number of transform plans built in this process so far (for tests of the plan cache).
std::size_t fft_plans_built();

}  // namespace qn::dsp
