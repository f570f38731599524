#include "data_handler/fft.hpp"

#include <cmath>
#include <complex>

#include <kissfft.hh>

namespace qn::dsp {

namespace {
// Frequency of bin k: bins 0 .. (n-1)/2 are the non-negative frequencies (numpy's fftfreq
// convention, so an odd n keeps its highest positive bin), the others the negative ones.
inline double bin_frequency(std::size_t k, std::size_t n, double step) {
    if (k <= (n - 1) / 2) return static_cast<double>(k) * step;
    return (static_cast<double>(k) - static_cast<double>(n)) * step;
}
}  // namespace

FftSpectrum calculate_fft_data(std::span<const double> data, double fs) {
    FftSpectrum out;
    const std::size_t n = data.size();
    if (n == 0) return out;

    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < n; ++k) {
        const double f = bin_frequency(k, n, step);
        if (f > 0.0 && f < kFftMaxFrequency) {
            kept.push_back(k);
            out.frequencies.push_back(f);
        }
    }
    if (kept.empty()) return out;

    std::vector<std::complex<double>> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = {data[i], 0.0};
    std::vector<std::complex<double>> spectrum(n);
    kissfft<double> plan(n, false);
    plan.transform(in.data(), spectrum.data());

    const double half_fs = fs * 0.5;
    out.amplitudes.reserve(kept.size());
    for (std::size_t k : kept) {
        out.amplitudes.push_back(std::hypot(spectrum[k].real(), spectrum[k].imag()) / half_fs);
    }
    return out;
}

}  // namespace qn::dsp
