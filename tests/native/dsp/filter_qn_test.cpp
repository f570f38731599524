/*
 * Checks the individual filter sections: their coefficients against exact doubles and the bank
 * defaults, argument validation, and the sample recurrences against naive reference loops bit for
 * bit. It also checks that splitting a run into blocks, or using the in-place, copying or
 * explicit-output forms, gives the same numbers and final state. random_samples supplies seeded
 * Gaussian input, and filter_in_blocks replays a section over the input in cycled block sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_handler/filter.hpp"
#include "data_handler/filter_qn.hpp"
#include "dsp_test_util.hpp"

using namespace qn::dsp;
using qn::dsp::testing::bits;
using qn::dsp::testing::same_bits;

namespace {

// Gaussian samples with mean 0 and standard deviation 50, seeded so that a failure can be
// reproduced.
std::vector<double> random_samples(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(0.0, 50.0);
    std::vector<double> out(n);
    for (double& v : out) v = dist(gen);
    return out;
}

// Runs a section over `x` in blocks of the given sizes (cycled) and returns all outputs.
template <typename Filter>
std::vector<double> filter_in_blocks(Filter f, const std::vector<double>& x,
                                     const std::vector<std::size_t>& sizes) {
    // The section is taken by value, so the caller's copy keeps its zero state; a block size of 0
    // makes an empty call and moves on to the next size.
    std::vector<double> out;
    std::size_t pos = 0, i = 0;
    while (pos < x.size()) {
        // The last block is clipped to what is left; for example, 3001 samples in blocks of 250
        // give twelve full blocks and one of a single sample.
        const std::size_t n = std::min(sizes[i++ % sizes.size()], x.size() - pos);
        const auto part = f.filter_to_vec(std::span<const double>(x).subspan(pos, n));
        out.insert(out.end(), part.begin(), part.end());
        pos += n;
    }
    return out;
}

}  // namespace

TEST(FilterCoefficients, LowAndHighPassAt250Hz) {
    const LowPassFilter lp(250, 10);
    // The EXPECT_EQ lines pin the exact doubles, and the EXPECT_NEAR lines confirm them against
    // values given to about 15 significant digits.
    EXPECT_EQ(lp.a(), 0.013359200027856503);
    EXPECT_EQ(lp.d1(), 1.6474599810769766);
    EXPECT_EQ(lp.d2(), -0.7008967811884025);
    EXPECT_NEAR(lp.a(), 0.0133592000278565, 1e-16);
    EXPECT_NEAR(lp.d1(), 1.64745998107698, 1e-14);
    EXPECT_NEAR(lp.d2(), -0.700896781188403, 1e-15);

    const HighPassFilter hp(250, 10);
    EXPECT_EQ(hp.a(), 0.8370891905663447);
    // A high-pass section with the same cutoff shares the feedback coefficients; only the gain a
    // differs.
    EXPECT_EQ(bits(hp.d1()), bits(lp.d1()));
    EXPECT_EQ(bits(hp.d2()), bits(lp.d2()));
    // A new section starts with state +0.0, so the bit pattern is zero.
    for (double w : {lp.w0(), lp.w1(), lp.w2(), hp.w0(), hp.w1(), hp.w2()}) EXPECT_EQ(bits(w), 0u);
}

// The formulas at 250 Hz reproduce the 50 Hz and 60 Hz notch defaults bit for bit.
TEST(FilterCoefficients, BandStopsEqualBankDefaultsExactly) {
    struct Case { double fl, fu; BandCoefficients want; };
    for (const auto& c : {Case{49, 51, kNotch50HzDefaults}, Case{59, 61, kNotch60HzDefaults}}) {
        const BandStopFilter f(250, c.fl, c.fu);
        EXPECT_EQ(bits(f.a()), bits(c.want.a));
        EXPECT_EQ(bits(f.d1()), bits(c.want.d1));
        EXPECT_EQ(bits(f.d2()), bits(c.want.d2));
        EXPECT_EQ(bits(f.d3()), bits(c.want.d3));
        EXPECT_EQ(bits(f.d4()), bits(c.want.d4));
        EXPECT_EQ(bits(f.r()), bits(c.want.r));
        EXPECT_EQ(bits(f.s()), bits(c.want.s));
    }
}

TEST(FilterCoefficients, BandPassNearImpedanceDefaults) {
    const BandPassFilter f(250, 30, 32);
    // The formulas give these exact values; the published defaults differ by a unit or so in the
    // last place in d1, d2 and d3.
    EXPECT_EQ(f.a(), 0.0006098547187172994);
    EXPECT_EQ(f.d1(), 2.7964657478512747);
    EXPECT_EQ(f.d2(), -3.884593764626521);
    EXPECT_EQ(f.d3(), 2.6987861370297814);
    EXPECT_EQ(f.d4(), -0.9313816821269026);
    const double got[] = {f.a(), f.d1(), f.d2(), f.d3(), f.d4()};
    const BandCoefficients& d = kImpedanceBandDefaults;
    const double want[] = {d.a, d.d1, d.d2, d.d3, d.d4};
    for (int i = 0; i < 5; ++i) {
        // For values of the same sign, the difference of their bit patterns counts units in the
        // last place, so at most 4 ulps of drift are allowed.
        const auto diff = static_cast<std::int64_t>(bits(got[i])) - static_cast<std::int64_t>(bits(want[i]));
        EXPECT_LE(std::llabs(diff), 4) << i;
    }
}

TEST(FilterCoefficients, BandRefusesUpperNotAboveLower) {
    const std::string text = "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
    struct Case { double fl, fu; };
    // An equal pair is rejected as well as a reversed one, and so is a negative upper frequency;
    // both band types use the same message.
    for (const auto& c : {Case{30, 30}, Case{32, 30}, Case{50, -1}}) {
        try {
            BandPassFilter f(250, c.fl, c.fu);
            ADD_FAILURE() << "band-pass accepted " << c.fl << ", " << c.fu;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
        try {
            BandStopFilter f(250, c.fl, c.fu);
            ADD_FAILURE() << "band-stop accepted " << c.fl << ", " << c.fu;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    // A NaN frequency makes the comparison false: accepted, with NaN coefficients.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN frequency gets past the check because the comparison with NaN is false.
    const BandStopFilter f(250, nan, 30);
    EXPECT_TRUE(std::isnan(f.a()));
    EXPECT_TRUE(std::isnan(f.d1()));
    const BandPassFilter g(250, 30, nan);
    EXPECT_TRUE(std::isnan(g.d2()));
    // No other argument test: fs 0 gives whatever the formulas give.
    const LowPassFilter z(0, 10);  // tan(inf) is NaN
    EXPECT_TRUE(std::isnan(z.a()));
    EXPECT_TRUE(std::isnan(z.d1()));
}

TEST(FilterRun, LowPassStepResponse) {
    LowPassFilter lp(250, 10);
    std::vector<double> x(5, 1.0);
    lp.filter_in_place(x);
    // The first step output equals a, since the zero state makes it a times the input.
    EXPECT_TRUE(same_bits(x, {0.013359200027856503, 0.06208634750866553, 0.14635815270441407,
                              0.25103987847173304, 0.3644329954168293}));
    std::vector<double> more(2000, 1.0);
    lp.filter_in_place(more);
    // After about 2000 samples the output settles at 1, because the low-pass gain at DC is one.
    EXPECT_NEAR(more.back(), 1.0, 1e-12);
}

TEST(FilterRun, FirstOutputIsGainTimesInputAndStateShift) {
    const double x = 3.75;
    std::vector<double> one{x};
    LowPassFilter lp(250, 10);
    auto y = lp.filter_to_vec(one);
    // With zero state, w0 equals the input, and each numerator reduces to a times w0 on the first
    // sample.
    EXPECT_EQ(y[0], lp.a() * x);
    HighPassFilter hp(250, 10);
    EXPECT_EQ(hp.filter_to_vec(one)[0], hp.a() * x);
    BandPassFilter bp(250, 30, 32);
    EXPECT_EQ(bp.filter_to_vec(one)[0], bp.a() * x);
    BandStopFilter bs(250, 49, 51);
    EXPECT_EQ(bs.filter_to_vec(one)[0], bs.a() * x);

    LowPassFilter fresh(250, 10);
    std::vector<double> unit{1.0};
    fresh.filter_in_place(unit);
    // After one sample, w0 keeps the newest value and w1 has taken it in the shift; w2 is still
    // zero.
    EXPECT_EQ(fresh.w0(), 1.0);
    EXPECT_EQ(fresh.w1(), 1.0);
    EXPECT_EQ(bits(fresh.w2()), 0u);

    // After two samples the band sections shift their state by one place per sample.
    BandStopFilter s(250, 49, 51);
    std::vector<double> two{1.0, 0.0};
    s.filter_in_place(two);
    // The second sample of 0 gives w0 = d1 * 1, which shifts into w1, while the first 1 moves to
    // w2.
    EXPECT_EQ(s.w2(), 1.0);
    EXPECT_EQ(s.w1(), s.d1());
    EXPECT_EQ(s.w0(), s.w1());
    EXPECT_EQ(bits(s.w3()), 0u);
}

TEST(FilterRun, EmptyInputLeavesStateUnchanged) {
    BandStopFilter f(250, 49, 51);
    std::vector<double> x{1.0, -2.0, 0.5};
    f.filter_in_place(x);
    const double before[] = {f.w0(), f.w1(), f.w2(), f.w3(), f.w4()};
    std::vector<double> empty;
    // Neither the in-place nor the copying form may touch the state on empty input.
    f.filter_in_place(empty);
    EXPECT_TRUE(f.filter_to_vec({}).empty());
    const double after[] = {f.w0(), f.w1(), f.w2(), f.w3(), f.w4()};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(before[i]), bits(after[i]));
}

// Hand-written reference recurrences, kept deliberately naive, evaluated in the documented
// grouping; the optimised kernels must match them bit for bit.
TEST(FilterRun, KernelsMatchReferenceRecurrence) {
    const auto x = random_samples(4000, 7);
    {
        LowPassFilter f(500, 35);
        double w1 = 0, w2 = 0;
        std::vector<double> want;
        for (double v : x) {
            // The feedback terms are summed before the input is added; any other grouping changes
            // the last bits.
            const double w0 = v + (f.d1() * w1 + f.d2() * w2);
            // The low-pass numerator taps are 1, 2, 1.
            want.push_back(f.a() * (w2 + (2 * w1 + w0)));
            w2 = w1; w1 = w0;
        }
        EXPECT_TRUE(same_bits(f.filter_to_vec(x), want));
    }
    {
        HighPassFilter f(500, 3);
        double w1 = 0, w2 = 0;
        std::vector<double> want;
        for (double v : x) {
            const double w0 = v + (f.d1() * w1 + f.d2() * w2);
            // The high-pass numerator taps are 1, -2, 1, evaluated as w2 + (w0 - 2·w1).
            want.push_back(f.a() * (w2 + (w0 - 2 * w1)));
            w2 = w1; w1 = w0;
        }
        EXPECT_TRUE(same_bits(f.filter_to_vec(x), want));
    }
    {
        BandPassFilter f(250, 8, 13);
        double w1 = 0, w2 = 0, w3 = 0, w4 = 0;
        std::vector<double> want;
        for (double v : x) {
            const double w0 = v + (((f.d1() * w1 + f.d2() * w2) + f.d3() * w3) + f.d4() * w4);
            // The band-pass numerator taps are 1, 0, -2, 0, 1.
            want.push_back(f.a() * (w4 + (w0 - 2 * w2)));
            w4 = w3; w3 = w2; w2 = w1; w1 = w0;
        }
        EXPECT_TRUE(same_bits(f.filter_to_vec(x), want));
    }
    {
        BandStopFilter f(250, 59, 61);
        double w1 = 0, w2 = 0, w3 = 0, w4 = 0;
        std::vector<double> want;
        for (double v : x) {
            const double w0 = v + (((f.d1() * w1 + f.d2() * w2) + f.d3() * w3) + f.d4() * w4);
            // The band-stop numerator uses r and s as its inner taps, symmetric around w2.
            want.push_back(f.a() * (w4 + (((w0 - f.r() * w1) + f.s() * w2) - f.r() * w3)));
            w4 = w3; w3 = w2; w2 = w1; w1 = w0;
        }
        EXPECT_TRUE(same_bits(f.filter_to_vec(x), want));
    }
}

TEST(FilterRun, BlocksEqualOneRunAndFormsAgree) {
    const auto x = random_samples(3001, 11);
    // The splits cover single samples, empty blocks, exact and uneven divisions, and a first block
    // of 1000 followed by a single sample.
    const std::vector<std::vector<std::size_t>> splits{{1}, {2, 0, 5}, {250}, {1000, 1, 999}, {7, 13}};
    auto check = [&](auto make) {
        auto whole = make();
        const auto want = whole.filter_to_vec(x);
        // make() returns a fresh section for each split, so every run starts from zero state.
        for (const auto& sizes : splits) EXPECT_TRUE(same_bits(filter_in_blocks(make(), x, sizes), want));
        // In place, out of place and the explicit output form give identical numbers and state.
        auto a = make();
        auto in_place = x;
        a.filter_in_place(in_place);
        EXPECT_TRUE(same_bits(in_place, want));
        auto b = make();
        std::vector<double> out(x.size());
        b.filter(x, out);
        EXPECT_TRUE(same_bits(out, want));
        // The final state after the other forms matches the state after the single whole run.
        EXPECT_EQ(bits(a.w0()), bits(whole.w0()));
        EXPECT_EQ(bits(b.w2()), bits(whole.w2()));
    };
    check([] { return LowPassFilter(250, 10); });
    check([] { return HighPassFilter(250, 1); });
    check([] { return BandPassFilter(250, 30, 32); });
    check([] { return BandStopFilter(250, 49, 51); });

    BandStopFilter f(250, 49, 51);
    std::vector<double> shorter(3);
    // An output buffer shorter than the input is rejected with invalid_argument.
    EXPECT_THROW(f.filter(x, shorter), std::invalid_argument);
}

TEST(FilterRun, NonFiniteSamplesPropagate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LowPassFilter f(250, 10);
    auto y = f.filter_to_vec(std::vector<double>{nan, 1.0});
    EXPECT_TRUE(std::isnan(y[0]));
    // The NaN enters the state through w0, so it reaches the next output as well.
    EXPECT_TRUE(std::isnan(y[1]));
    // -0.0 + (d1*0 + d2*0) is +0.0 in the documented grouping (d2 < 0 makes d2*0 = -0.0, and
    // 0.0 + -0.0 = +0.0), so the first output is +0.0, not a * -0.0.
    LowPassFilter g(250, 10);
    EXPECT_EQ(bits(g.filter_to_vec(std::vector<double>{-0.0})[0]), bits(0.0));
}
