/*
 * Computes Butterworth coefficients by the bilinear transform with tangent prewarping and runs
 * each section as a direct-form II recurrence. For each sample the kernel first updates the
 * feedback state w0 from the input and the d coefficients, then forms the output from the states
 * with the section's fixed numerator, scaled by a. The frequency constructors only delegate to the
 * coefficient constructors, so a section built from frequencies equals one built from the same
 * computed coefficients.
 */
#include "data_handler/filter_qn.hpp"

#include <cmath>

// Every expression below keeps the grouping of the reference formulas; do not "simplify" them
// (reassociation changes the last bits, and the banks must equal freshly made objects exactly).

namespace qn::dsp {

// c = tan(pi f / fs) is the prewarped frequency and e = c^2 + 2 c kR + 1 is the shared
// denominator. Example: fs 250 and f 62.5 give c = 1 and e of about 3.414, so the low-pass a is
// about 0.293, d1 is 0 and d2 is about -0.172.
SecondOrderCoefficients second_order_coefficients(double fs, double f, bool high) noexcept {
    const double c = std::tan((f * kPi) / fs);
    const double c2 = c * c;
    const double t = (c + c) * kR;
    const double e = (c2 + t) + 1.0;
    SecondOrderCoefficients out{};
    out.a = high ? 1.0 / e : c2 / e;
    out.d1 = ((1.0 - c2) + (1.0 - c2)) / e;
    out.d2 = -((c2 - t) + 1.0) / e;
    return out;
}

// The order check comes before any arithmetic. Example, the 49-51 Hz stop band at fs 250: q =
// cos(0.4 pi) / cos(0.008 pi), about 0.309, so r = 4q is about 1.236 and s = 4q^2 + 2 is about
// 2.382, matching the 50 Hz defaults.
BandCoefficients band_coefficients(double fs, double fl, double fu, bool stop) {
    if (fu <= fl) throw std::invalid_argument(kBandOrderError);
    const double q = std::cos(((fl + fu) * kPi) / fs) / std::cos(((fu - fl) * kPi) / fs);
    const double b = std::tan(((fu - fl) * kPi) / fs);
    const double b2 = b * b;
    const double q2 = q * q;
    const double br = b * kR;
    const double S = (b2 + (b + b) * kR) + 1.0;
    const double q4 = q * 4.0;
    BandCoefficients out{};
    out.a = stop ? 1.0 / S : b2 / S;
    out.d1 = ((br + 1.0) * q4) / S;
    out.d2 = (((b2 - (q2 + q2)) - 1.0) * 2.0) / S;
    out.d3 = (q4 * (1.0 - br)) / S;
    out.d4 = -((b2 - (b + b) * kR) + 1.0) / S;
    out.r = q4;
    out.s = (q2 * 4.0) + 2.0;
    return out;
}

LowPassFilter::LowPassFilter(double fs, double fl) noexcept
    : LowPassFilter(second_order_coefficients(fs, fl, false)) {}

HighPassFilter::HighPassFilter(double fs, double fu) noexcept
    : HighPassFilter(second_order_coefficients(fs, fu, true)) {}

BandPassFilter::BandPassFilter(double fs, double fl, double fu)
    : BandPassFilter(band_coefficients(fs, fl, fu, false)) {}

BandStopFilter::BandStopFilter(double fs, double fl, double fu)
    : BandStopFilter(band_coefficients(fs, fl, fu, true)) {}

// The kernels copy coefficients and state into locals so that the compiler keeps them in
// registers across the loop (the output buffer may alias the input, which would otherwise force
// a reload of the members after every store).

void LowPassFilter::run(const double* in, double* out, std::size_t n) noexcept {
    if (n == 0) return;
    const double a = a_, d1 = d1_, d2 = d2_;
    double w0 = w0_, w1 = w1_, w2 = w2_;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i];
        // The new state is the input plus feedback from the two previous states; the output
        // applies the numerator 1, 2, 1.
        w0 = x + (d1 * w1 + d2 * w2);
        out[i] = a * (w2 + ((w1 + w1) + w0));
        w2 = w1;
        w1 = w0;
    }
    w0_ = w0; w1_ = w1; w2_ = w2;
}

void HighPassFilter::run(const double* in, double* out, std::size_t n) noexcept {
    if (n == 0) return;
    const double a = a_, d1 = d1_, d2 = d2_;
    double w0 = w0_, w1 = w1_, w2 = w2_;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i];
        w0 = x + (d1 * w1 + d2 * w2);
        // Same recurrence with the high-pass numerator 1, -2, 1.
        out[i] = a * (w2 + (w0 - (w1 + w1)));
        w2 = w1;
        w1 = w0;
    }
    w0_ = w0; w1_ = w1; w2_ = w2;
}

void BandPassFilter::run(const double* in, double* out, std::size_t n) noexcept {
    if (n == 0) return;
    const double a = a_, d1 = d1_, d2 = d2_, d3 = d3_, d4 = d4_;
    double w0 = w0_, w1 = w1_, w2 = w2_, w3 = w3_, w4 = w4_;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i];
        w0 = x + (((d1 * w1 + d2 * w2) + d3 * w3) + d4 * w4);
        // Band-pass numerator 1, 0, -2, 0, 1: w1 and w3 act only through the feedback.
        out[i] = a * (w4 + (w0 - (w2 + w2)));
        w4 = w3;
        w3 = w2;
        w2 = w1;
        w1 = w0;
    }
    w0_ = w0; w1_ = w1; w2_ = w2; w3_ = w3; w4_ = w4;
}

void BandStopFilter::run(const double* in, double* out, std::size_t n) noexcept {
    if (n == 0) return;
    const double a = a_, d1 = d1_, d2 = d2_, d3 = d3_, d4 = d4_, r = r_, s = s_;
    double w0 = w0_, w1 = w1_, w2 = w2_, w3 = w3_, w4 = w4_;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i];
        w0 = x + (((d1 * w1 + d2 * w2) + d3 * w3) + d4 * w4);
        // Band-stop numerator 1, -r, s, -r, 1, with r and s taken from band_coefficients.
        out[i] = a * (w4 + (((w0 - r * w1) + s * w2) - r * w3));
        w4 = w3;
        w3 = w2;
        w2 = w1;
        w1 = w0;
    }
    w0_ = w0; w1_ = w1; w2_ = w2; w3_ = w3; w4_ = w4;
}

}  // namespace qn::dsp
