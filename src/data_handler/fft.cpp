#include "data_handler/fft.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include <kissfft.hh>

namespace qn::dsp {

namespace {
// Frequency of bin k: bins 0 .. (n-1)/2 are the non-negative frequencies (numpy's fftfreq
// convention, so an odd n keeps its highest positive bin), the others the negative ones.
inline double bin_frequency(std::size_t k, std::size_t n, double step) {
    if (k <= (n - 1) / 2) return static_cast<double>(k) * step;
    return (static_cast<double>(k) - static_cast<double>(n)) * step;
}

// kissfft handles a prime factor p of the length with a generic butterfly costing about n * p
// operations: a block whose length is a large prime (100,003 samples) would take minutes, and
// one of a million samples hours. Lengths with a prime factor above this go through Bluestein's
// algorithm instead, which costs three power-of-two transforms.
constexpr std::size_t kLargestDirectPrimeFactor = 100;

bool has_large_prime_factor(std::size_t n) {
    for (std::size_t p = 2; p <= kLargestDirectPrimeFactor && p <= n; ++p) {
        while (n % p == 0) n /= p;
    }
    return n > 1;
}

// Forward DFT of any length n through Bluestein's algorithm: X[k] = conj(c[k]) * (a (*) c)[k]
// with a[j] = x[j] * conj(c[j]) and the chirp c[j] = exp(i * pi * j^2 / n), the circular
// convolution taken at a power-of-two length of at least 2n - 1.
void bluestein_transform(const std::vector<std::complex<double>>& in, std::vector<std::complex<double>>& out) {
    const std::size_t n = in.size();
    std::size_t m = 1;
    while (m < 2 * n - 1) m <<= 1;

    // j^2 mod 2n keeps the chirp's angle exact for long blocks (j^2 itself loses precision).
    std::vector<std::complex<double>> chirp(n);
    for (std::size_t j = 0; j < n; ++j) {
        const auto square = static_cast<unsigned __int128>(j) * j % (2 * static_cast<unsigned __int128>(n));
        chirp[j] = std::polar(1.0, std::numbers::pi * static_cast<double>(square) / static_cast<double>(n));
    }

    std::vector<std::complex<double>> a(m), b(m), fa(m), fb(m);
    for (std::size_t j = 0; j < n; ++j) a[j] = in[j] * std::conj(chirp[j]);
    b[0] = chirp[0];
    for (std::size_t j = 1; j < n; ++j) b[j] = b[m - j] = chirp[j];

    // One plan serves both ways: the inverse transform is conj(forward(conj(x))).
    kissfft<double> forward(m, false);
    forward.transform(a.data(), fa.data());
    forward.transform(b.data(), fb.data());
    for (std::size_t j = 0; j < m; ++j) fa[j] = std::conj(fa[j] * fb[j]);
    forward.transform(fa.data(), a.data());  // conj of the convolution, times m

    const double scale = 1.0 / static_cast<double>(m);
    out.resize(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = std::conj(chirp[k] * a[k]) * scale;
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
    if (has_large_prime_factor(n)) {
        bluestein_transform(in, spectrum);
    } else {
        kissfft<double> plan(n, false);
        plan.transform(in.data(), spectrum.data());
    }

    const double half_fs = fs * 0.5;
    out.amplitudes.reserve(kept.size());
    for (std::size_t k : kept) {
        out.amplitudes.push_back(std::hypot(spectrum[k].real(), spectrum[k].imag()) / half_fs);
    }
    return out;
}

}  // namespace qn::dsp
