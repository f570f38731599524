// Butterworth filter sections in bilinear-transform form: a second-order low-pass and high-pass
// section and a fourth-order band-pass and band-stop section.
//
// A section keeps its delay state between runs, so a long signal filtered block by block gives
// the same numbers as filtered in one piece. The coefficient formulas and the per-sample
// recurrences are evaluated in a fixed operation order (the build forbids FMA contraction and
// fast-math) so that every section with equal coefficients gives bit-identical outputs, whether
// it is a Python object or a channel of the process-wide banks.
//
// Runs are hot paths: they work on contiguous buffers of doubles, keep the state in registers for
// the whole buffer and allocate nothing (filter_to_vec allocates only its result).
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

namespace qn::dsp {

inline constexpr double kPi = 3.141592653589793;
// One unit in the last place below the double nearest sqrt(1/2); part of the reference formulas.
inline constexpr double kR = 0.7071067811865475;

// Text of the error thrown by the band constructors when fu <= fl.
inline constexpr const char* kBandOrderError =
    "ERROR: Lower half-power frequency is smaller than higher half-power frequency";

// Coefficients of a second-order section.
struct SecondOrderCoefficients {
    double a;
    double d1;
    double d2;
};

// Coefficients of a fourth-order band section (r and s are used by the band-stop only).
struct BandCoefficients {
    double a;
    double d1;
    double d2;
    double d3;
    double d4;
    double r;
    double s;
};

// Coefficient formulas. `high` selects the high-pass gain, `stop` the band-stop gain.
SecondOrderCoefficients second_order_coefficients(double fs, double f, bool high) noexcept;
// Throws std::invalid_argument(kBandOrderError) when fu <= fl (a NaN passes, giving NaNs).
BandCoefficients band_coefficients(double fs, double fl, double fu, bool stop);

// Common state and run forms of all four sections. `Derived::run(in, out, n)` is the kernel; it
// reads in[i] before writing out[i], so `in == out` (in place) is allowed.
template <typename Derived>
class FilterRuns {
public:
    // Replaces each sample by its output.
    void filter_in_place(std::span<double> samples) noexcept {
        self().run(samples.data(), samples.data(), samples.size());
    }
    // Returns the outputs as a new list; the input is left untouched.
    std::vector<double> filter_to_vec(std::span<const double> samples) {
        std::vector<double> out(samples.size());
        self().run(samples.data(), out.data(), samples.size());
        return out;
    }
    // Writes the outputs of `in` into `out`; throws std::invalid_argument on a size mismatch.
    void filter(std::span<const double> in, std::span<double> out) {
        if (in.size() != out.size()) throw std::invalid_argument("filter: output size differs from input size");
        self().run(in.data(), out.data(), in.size());
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

class LowPassFilter : public FilterRuns<LowPassFilter> {
public:
    LowPassFilter(double fs, double fl) noexcept;
    explicit LowPassFilter(const SecondOrderCoefficients& c) noexcept : a_(c.a), d1_(c.d1), d2_(c.d2) {}

    double a() const noexcept { return a_; }
    double d1() const noexcept { return d1_; }
    double d2() const noexcept { return d2_; }
    double w0() const noexcept { return w0_; }
    double w1() const noexcept { return w1_; }
    double w2() const noexcept { return w2_; }

    void run(const double* in, double* out, std::size_t n) noexcept;

private:
    double a_, d1_, d2_;
    double w0_ = 0.0, w1_ = 0.0, w2_ = 0.0;
};

class HighPassFilter : public FilterRuns<HighPassFilter> {
public:
    HighPassFilter(double fs, double fu) noexcept;
    explicit HighPassFilter(const SecondOrderCoefficients& c) noexcept : a_(c.a), d1_(c.d1), d2_(c.d2) {}

    double a() const noexcept { return a_; }
    double d1() const noexcept { return d1_; }
    double d2() const noexcept { return d2_; }
    double w0() const noexcept { return w0_; }
    double w1() const noexcept { return w1_; }
    double w2() const noexcept { return w2_; }

    void run(const double* in, double* out, std::size_t n) noexcept;

private:
    double a_, d1_, d2_;
    double w0_ = 0.0, w1_ = 0.0, w2_ = 0.0;
};

class BandPassFilter : public FilterRuns<BandPassFilter> {
public:
    // Throws std::invalid_argument(kBandOrderError) when fu <= fl.
    BandPassFilter(double fs, double fl, double fu);
    explicit BandPassFilter(const BandCoefficients& c) noexcept
        : a_(c.a), d1_(c.d1), d2_(c.d2), d3_(c.d3), d4_(c.d4) {}

    double a() const noexcept { return a_; }
    double d1() const noexcept { return d1_; }
    double d2() const noexcept { return d2_; }
    double d3() const noexcept { return d3_; }
    double d4() const noexcept { return d4_; }
    double w0() const noexcept { return w0_; }
    double w1() const noexcept { return w1_; }
    double w2() const noexcept { return w2_; }
    double w3() const noexcept { return w3_; }
    double w4() const noexcept { return w4_; }

    void run(const double* in, double* out, std::size_t n) noexcept;

private:
    double a_, d1_, d2_, d3_, d4_;
    double w0_ = 0.0, w1_ = 0.0, w2_ = 0.0, w3_ = 0.0, w4_ = 0.0;
};

class BandStopFilter : public FilterRuns<BandStopFilter> {
public:
    // Throws std::invalid_argument(kBandOrderError) when fu <= fl.
    BandStopFilter(double fs, double fl, double fu);
    explicit BandStopFilter(const BandCoefficients& c) noexcept
        : a_(c.a), d1_(c.d1), d2_(c.d2), d3_(c.d3), d4_(c.d4), r_(c.r), s_(c.s) {}

    double a() const noexcept { return a_; }
    double d1() const noexcept { return d1_; }
    double d2() const noexcept { return d2_; }
    double d3() const noexcept { return d3_; }
    double d4() const noexcept { return d4_; }
    double w0() const noexcept { return w0_; }
    double w1() const noexcept { return w1_; }
    double w2() const noexcept { return w2_; }
    double w3() const noexcept { return w3_; }
    double w4() const noexcept { return w4_; }
    double r() const noexcept { return r_; }
    double s() const noexcept { return s_; }

    void run(const double* in, double* out, std::size_t n) noexcept;

private:
    double a_, d1_, d2_, d3_, d4_;
    double w0_ = 0.0, w1_ = 0.0, w2_ = 0.0, w3_ = 0.0, w4_ = 0.0;
    double r_, s_;
};

}  // namespace qn::dsp
