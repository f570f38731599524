/*
 * Tests the per-channel filter banks by running noisy 250 Hz signals through FilterBanks and
 * comparing the output bit for bit with standalone BandStopFilter and BandPassFilter sections run
 * in the same order. Each bank section's coefficients and state are checked field by field against
 * a reference section through expect_same_filter. A channel's state carries over from one call to
 * the next, and every set_env_noise_filter_cfg call rebuilds all sections at zero state, so each
 * test fixes its configuration and channel before it compares. The tests also cover channel range
 * checks, empty input, the process-wide instance and reconfiguration while other threads are
 * filtering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "data_handler/filter.hpp"
#include "dsp_test_util.hpp"

using namespace qn::dsp;
using qn::dsp::testing::bits;
using qn::dsp::testing::same_bits;

namespace {

// Samples are taken at 250 Hz (t = i / 250): a 50 Hz tone of amplitude 100, a 60 Hz tone of
// amplitude 80 and Gaussian noise with standard deviation 10, seeded so that every test gets the
// same input.
std::vector<double> noisy_signal(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(0.0, 10.0);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 250.0;
        out[i] = 100.0 * std::sin(2 * kPi * 50.0 * t) + 80.0 * std::sin(2 * kPi * 60.0 * t) + dist(gen);
    }
    return out;
}

// Compares by bit pattern, so -0.0 against 0.0 or two different NaNs count as a mismatch; field
// indices 0 to 6 are coefficients and 7 to 11 are the state w0 to w4.
void expect_same_filter(const BandStopFilter& got, const BandStopFilter& want) {
    const double g[] = {got.a(), got.d1(), got.d2(), got.d3(), got.d4(), got.r(), got.s(),
                        got.w0(), got.w1(), got.w2(), got.w3(), got.w4()};
    const double w[] = {want.a(), want.d1(), want.d2(), want.d3(), want.d4(), want.r(), want.s(),
                        want.w0(), want.w1(), want.w2(), want.w3(), want.w4()};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(bits(g[i]), bits(w[i])) << "field " << i;
}

// Band-pass sections have no r or s, so there are ten fields here, with the state at indices 5 to
// 9.
void expect_same_filter(const BandPassFilter& got, const BandPassFilter& want) {
    const double g[] = {got.a(), got.d1(), got.d2(), got.d3(), got.d4(),
                        got.w0(), got.w1(), got.w2(), got.w3(), got.w4()};
    const double w[] = {want.a(), want.d1(), want.d2(), want.d3(), want.d4(),
                        want.w0(), want.w1(), want.w2(), want.w3(), want.w4()};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bits(g[i]), bits(w[i])) << "field " << i;
}

}  // namespace

// Channels 0, 17 and 31 check the first, a middle and the last of the 32 channels.
TEST(FilterBanks, FreshBanksHoldPublishedDefaults) {
    FilterBanks banks;
    EXPECT_EQ(banks.noise_type(), NoiseTypes::FIFTY_AND_SIXTY);
    for (std::size_t c : {0u, 17u, 31u}) {
        expect_same_filter(banks.notch_50hz(c), BandStopFilter(kNotch50HzDefaults));
        expect_same_filter(banks.notch_60hz(c), BandStopFilter(kNotch60HzDefaults));
        expect_same_filter(banks.impedance_band(c), BandPassFilter(kImpedanceBandDefaults));
    }
}

TEST(FilterBanks, FreshStateRemovesFiftyThenSixty) {
    FilterBanks banks;
    const auto x = noisy_signal(1000, 1);
    // These formula-built sections equal the 50 Hz and 60 Hz defaults bit for bit (the coefficient
    // test checks this), so they match a fresh bank's channel.
    BandStopFilter f50(250, 49, 51), f60(250, 59, 61);
    // The 50 Hz notch runs before the 60 Hz one; a bitwise match needs the same order, because
    // swapping the cascade changes the rounding.
    auto want = f50.filter_to_vec(x);
    f60.filter_in_place(want);
    const std::vector<double> input = x;
    EXPECT_TRUE(same_bits(banks.remove_env_noise(x, 3), want));
    EXPECT_TRUE(same_bits(x, input));  // the input is left untouched
    // The other channels are untouched by a run on channel 3.
    expect_same_filter(banks.notch_50hz(4), BandStopFilter(kNotch50HzDefaults));
    // The removal works: little of the mains tones is left after the transient.
    double peak = 0;
    // Skipping the first 500 samples (2 s) excludes the start-up transient. Tones of peak 100 and
    // 80 must drop below 60, which leaves headroom for the noise.
    for (std::size_t i = 500; i < want.size(); ++i) peak = std::max(peak, std::abs(want[i]));
    EXPECT_LT(peak, 60.0);
}

TEST(FilterBanks, ConfigSelectsSectionsAndResetsState) {
    FilterBanks banks;
    const auto x = noisy_signal(600, 2);
    // Advance a few channels first; the reconfiguration must bring them back to zero state.
    for (std::size_t c : {0u, 5u, 31u}) {
        // Running both the notch and the impedance sections on channels 0, 5 and 31 leaves
        // non-zero state for the reset to clear.
        banks.remove_env_noise(x, c);
        std::vector<double> y = x;
        banks.apply_impendance_filter_in_place(y, c);
    }

    banks.set_env_noise_filter_cfg(NoiseTypes::FIFTY, 250.0);
    EXPECT_EQ(banks.noise_type(), NoiseTypes::FIFTY);
    BandStopFilter f50(250, 49, 51);
    // A match with a fresh section shows that channel 0's advanced 50 Hz state was cleared, and
    // that FIFTY runs only the 50 Hz notch.
    EXPECT_TRUE(same_bits(banks.remove_env_noise(x, 0), f50.filter_to_vec(x)));
    expect_same_filter(banks.notch_50hz(0), f50);
    expect_same_filter(banks.notch_60hz(0), BandStopFilter(250, 59, 61));  // not run

    // A new sampling rate recomputes every section of every channel, the 30 to 32 Hz impedance
    // band included.
    banks.set_env_noise_filter_cfg(NoiseTypes::SIXTY, 500.0);
    for (std::size_t c = 0; c < kBankChannels; ++c) {
        expect_same_filter(banks.notch_50hz(c), BandStopFilter(500, 49, 51));
        expect_same_filter(banks.notch_60hz(c), BandStopFilter(500, 59, 61));
        expect_same_filter(banks.impedance_band(c), BandPassFilter(500, 30, 32));
    }
    BandStopFilter f60(500, 59, 61);
    EXPECT_TRUE(same_bits(banks.remove_env_noise(x, 5), f60.filter_to_vec(x)));

    banks.set_env_noise_filter_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    BandStopFilter a(250, 49, 51), b(250, 59, 61);
    auto want = a.filter_to_vec(x);
    b.filter_in_place(want);
    std::vector<double> in_place = x;
    banks.remove_env_noise_in_place(in_place, 31);
    EXPECT_TRUE(same_bits(in_place, want));

    // 3 is not a valid NoiseTypes value, and the failed call must leave the previous type in
    // place.
    EXPECT_THROW(banks.set_env_noise_filter_cfg(static_cast<NoiseTypes>(3), 250.0), std::invalid_argument);
    EXPECT_EQ(banks.noise_type(), NoiseTypes::FIFTY_AND_SIXTY);
}

TEST(FilterBanks, ImpedanceBandRunsPassSectionInPlace) {
    FilterBanks banks;
    const auto x = noisy_signal(700, 3);
    BandPassFilter want_filter(kImpedanceBandDefaults);
    const auto want = want_filter.filter_to_vec(x);
    std::vector<double> y = x;
    banks.apply_impendance_filter_in_place(y, 9);
    EXPECT_TRUE(same_bits(y, want));
    // After the run, channel 9's band-pass state equals the reference section's state.
    expect_same_filter(banks.impedance_band(9), want_filter);
}

TEST(FilterBanks, ConsecutiveCallsContinueOneAnother) {
    FilterBanks split, whole;
    const auto x = noisy_signal(900, 4);
    // Splitting at sample 333 must give the same bits as one call, because channel 12 keeps its
    // state between calls; split and whole are separate banks, so their states do not interfere.
    auto first = split.remove_env_noise(std::span<const double>(x).first(333), 12);
    const auto second = split.remove_env_noise(std::span<const double>(x).subspan(333), 12);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(same_bits(first, whole.remove_env_noise(x, 12)));

    std::vector<double> p1(x.begin(), x.begin() + 100), p2(x.begin() + 100, x.end()), all = x;
    split.apply_impendance_filter_in_place(p1, 2);
    split.apply_impendance_filter_in_place(p2, 2);
    p1.insert(p1.end(), p2.begin(), p2.end());
    whole.apply_impendance_filter_in_place(all, 2);
    EXPECT_TRUE(same_bits(p1, all));
}

TEST(FilterBanks, EmptyDataChangesNothing) {
    FilterBanks banks;
    EXPECT_TRUE(banks.remove_env_noise({}, 0).empty());
    std::vector<double> empty;
    banks.apply_impendance_filter_in_place(empty, 0);
    expect_same_filter(banks.notch_50hz(0), BandStopFilter(kNotch50HzDefaults));
    expect_same_filter(banks.notch_60hz(0), BandStopFilter(kNotch60HzDefaults));
    expect_same_filter(banks.impedance_band(0), BandPassFilter(kImpedanceBandDefaults));
}

TEST(FilterBanks, ChannelOutOfRangeThrowsAndBanksStayUsable) {
    FilterBanks banks;
    const auto x = noisy_signal(50, 5);
    // Channel 31 is the last valid one.
    EXPECT_EQ(banks.remove_env_noise(x, 31).size(), x.size());
    for (NoiseTypes type : {NoiseTypes::FIFTY, NoiseTypes::SIXTY, NoiseTypes::FIFTY_AND_SIXTY}) {
        banks.set_env_noise_filter_cfg(type, 250.0);
        // 32 is the first invalid channel; the maximum size_t also covers index arithmetic that
        // could wrap around.
        for (std::size_t bad : {std::size_t{32}, std::size_t{1000}, ~std::size_t{0}}) {
            EXPECT_THROW(banks.remove_env_noise(x, bad), std::out_of_range);
            // The channel is checked even when there is no data to filter.
            EXPECT_THROW(banks.remove_env_noise({}, bad), std::out_of_range);
            std::vector<double> y = x;
            EXPECT_THROW(banks.remove_env_noise_in_place(y, bad), std::out_of_range);
            EXPECT_THROW(banks.apply_impendance_filter_in_place(y, bad), std::out_of_range);
            // The throwing in-place calls must not have written to y.
            EXPECT_TRUE(same_bits(y, x));
        }
        // Nothing changed, no lock left held: the next calls work and start from zero state.
        EXPECT_EQ(banks.noise_type(), type);
        expect_same_filter(banks.notch_50hz(0), BandStopFilter(250, 49, 51));
        expect_same_filter(banks.notch_60hz(0), BandStopFilter(250, 59, 61));
        EXPECT_EQ(banks.remove_env_noise(x, 0).size(), x.size());
        std::vector<double> y = x;
        banks.apply_impendance_filter_in_place(y, 0);
        banks.set_env_noise_filter_cfg(type, 250.0);
    }
    try {
        banks.remove_env_noise(x, 32);
    } catch (const std::out_of_range& e) {
        // The message names the bad channel and the valid range 0 to 31.
        EXPECT_STREQ(e.what(), "channel 32 is out of range: the filter banks have 32 channels (0 to 31)");
    }
}

// The process-wide functions use one shared instance; this test sets the configuration first
// so that it does not depend on which tests ran before it in this process.
TEST(FilterBanks, ProcessWideFunctions) {
    const auto x = noisy_signal(400, 6);
    // Setting the configuration resets the shared instance, so channel 7 starts at zero state
    // here.
    set_env_noise_filter_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    EXPECT_EQ(&FilterBanks::global(), &FilterBanks::global());
    BandStopFilter a(250, 49, 51), b(250, 59, 61);
    auto want = a.filter_to_vec(x);
    b.filter_in_place(want);
    EXPECT_TRUE(same_bits(remove_env_noise(x, 7), want));
    EXPECT_THROW(remove_env_noise(x, 32), std::out_of_range);
    EXPECT_THROW(apply_impendance_filter(x, 32), std::out_of_range);

    BandPassFilter band(250, 30, 32);
    // The free impedance function on channel 7 is fed the denoised signal, so the reference
    // band-pass runs on want.
    const auto band_want = band.filter_to_vec(want);
    EXPECT_TRUE(same_bits(apply_impendance_filter(want, 7), band_want));
    // In place and owned forms continue the same channel state.
    std::vector<double> more = x;
    // The in-place call continues channel 7's band-pass state from the previous call, just as band
    // continues its own state; that is why both compare equal.
    apply_impendance_filter_in_place(more, 7);
    EXPECT_TRUE(same_bits(more, band.filter_to_vec(x)));
    // Resetting again leaves the shared instance at zero state for later tests.
    set_env_noise_filter_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250.0);
}

// Concurrent callers (Python threads, the lead-off procedure) and reconfiguration must not
// deadlock, also when some calls fail on a bad channel, and the banks work afterwards.
TEST(FilterBanks, ConcurrentCallsNeverDeadlock) {
    FilterBanks banks;
    const auto x = noisy_signal(256, 8);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    std::atomic<int> runs{0};
    for (int t = 0; t < 3; ++t) {
        // Each worker filters on its own channel (0, 1 or 2) and also makes a call on channel 40
        // that fails, so failing calls overlap the reconfiguration too.
        workers.emplace_back([&, t] {
            while (!stop) {
                auto y = banks.remove_env_noise(x, static_cast<std::size_t>(t));
                banks.apply_impendance_filter_in_place(y, static_cast<std::size_t>(t));
                try {
                    banks.remove_env_noise(x, 40);
                } catch (const std::out_of_range&) {
                }
                ++runs;
            }
        });
    }
    // Reconfigure only once the workers are filtering, so the two really overlap.
    std::thread reconfigure([&] {
        while (runs.load() < 3) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            // Odd i selects FIFTY and even i selects SIXTY, so the configuration alternates 300
            // times while the workers run.
            banks.set_env_noise_filter_cfg(i % 2 ? NoiseTypes::FIFTY : NoiseTypes::SIXTY, 250.0);
        }
        stop = true;
    });
    reconfigure.join();
    for (auto& w : workers) w.join();
    EXPECT_GT(runs.load(), 0);
    // A final reconfiguration followed by a match with a fresh 50 Hz section shows that the banks
    // still work and start from zero state.
    banks.set_env_noise_filter_cfg(NoiseTypes::FIFTY, 250.0);
    BandStopFilter f(250, 49, 51);
    EXPECT_TRUE(same_bits(banks.remove_env_noise(x, 0), f.filter_to_vec(x)));
}
