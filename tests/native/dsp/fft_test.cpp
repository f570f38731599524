#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "data_handler/fft.hpp"
#include "data_handler/filter_qn.hpp"

using namespace qn::dsp;

namespace {

std::vector<double> sine(std::size_t n, double fs, double f, double amplitude) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(2 * kPi * f * static_cast<double>(i) / fs);
    return out;
}

// Naive DFT amplitude of bin k, the definition the spectrum must follow.
double dft_amplitude(const std::vector<double>& x, std::size_t k, double fs) {
    std::complex<long double> sum = 0;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const long double angle = -2.0L * 3.14159265358979323846264338327950288L *
                                  static_cast<long double>((k * i) % n) / static_cast<long double>(n);
        sum += static_cast<long double>(x[i]) * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    return static_cast<double>(std::abs(sum)) / (fs * 0.5);
}

}  // namespace

TEST(FftSpectrum, OneSecondSineAt250Hz) {
    const auto r = calculate_fft_data(sine(250, 250, 10, 1.0), 250);
    ASSERT_EQ(r.frequencies.size(), 79u);
    ASSERT_EQ(r.amplitudes.size(), 79u);
    for (std::size_t i = 0; i < 79; ++i) EXPECT_EQ(r.frequencies[i], static_cast<double>(i + 1) * (1.0 / ((1.0 / 250) * 250)));
    EXPECT_EQ(r.frequencies.front(), 1.0);
    EXPECT_EQ(r.frequencies.back(), 79.0);
    EXPECT_NEAR(r.amplitudes[9], 1.0, 1e-12);
    for (std::size_t i = 0; i < 79; ++i) {
        if (i != 9) {
            EXPECT_LT(r.amplitudes[i], 1e-12) << i;
        }
    }
}

TEST(FftSpectrum, TwoSecondsSineDividesByHalfFsNotHalfN) {
    const auto r = calculate_fft_data(sine(500, 250, 10, 1.0), 250);
    ASSERT_EQ(r.frequencies.size(), 159u);
    EXPECT_EQ(r.frequencies.front(), 0.5);
    EXPECT_EQ(r.frequencies.back(), 79.5);
    EXPECT_EQ(r.frequencies[19], 10.0);
    EXPECT_NEAR(r.amplitudes[19], 2.0, 1e-11);
}

TEST(FftSpectrum, AmplitudesMatchDefinition) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> dist(0, 3);
    for (std::size_t n : {2u, 3u, 97u, 128u, 250u, 311u}) {
        std::vector<double> x(n);
        for (double& v : x) v = dist(gen);
        const double fs = 160.0;
        const auto r = calculate_fft_data(x, fs);
        const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
        ASSERT_EQ(r.frequencies.size(), r.amplitudes.size());
        for (std::size_t i = 0; i < r.frequencies.size(); ++i) {
            const std::size_t k = i + 1;
            EXPECT_EQ(r.frequencies[i], static_cast<double>(k) * step);
            EXPECT_NEAR(r.amplitudes[i], dft_amplitude(x, k, fs), 1e-12 * (1 + r.amplitudes[i])) << n << " " << k;
        }
    }
}

// With an odd N the highest positive bin, (N - 1) / 2, has the positive frequency
// ((N - 1) / 2) * step (numpy's fftfreq numbering) and is kept when below 80 Hz.
TEST(FftSpectrum, OddLengthKeepsHighestPositiveBin) {
    const auto x = sine(101, 100, 49.5, 1.0);
    const auto r = calculate_fft_data(x, 100);
    const double step = 1.0 / ((1.0 / 100.0) * 101.0);
    ASSERT_EQ(r.frequencies.size(), 50u);  // bins 1 .. 50
    EXPECT_EQ(r.frequencies.back(), 50.0 * step);
    EXPECT_NEAR(r.frequencies.back(), 49.504950495, 1e-9);
    EXPECT_NEAR(r.amplitudes.back(), dft_amplitude(x, 50, 100), 1e-12);
    // Even N: bin N/2 is the Nyquist bin, counted negative as numpy does.
    const auto even = calculate_fft_data(std::vector<double>(100, 1.0), 100);
    EXPECT_EQ(even.frequencies.size(), 49u);
    EXPECT_EQ(even.frequencies.back(), 49.0);
    // Small odd lengths: N = 3 keeps bin 1.
    const auto three = calculate_fft_data(std::vector<double>{1.0, 0.0, -1.0}, 3);
    ASSERT_EQ(three.frequencies.size(), 1u);
    EXPECT_EQ(three.frequencies[0], 1.0);
}

TEST(FftSpectrum, UpperBoundIsStrictAndDegenerateInputsGiveEmpty) {
    // fs 160 with N 160: bins at 1 Hz steps; 80 Hz is excluded.
    const auto r = calculate_fft_data(std::vector<double>(160, 0.5), 160);
    EXPECT_EQ(r.frequencies.size(), 79u);
    EXPECT_EQ(r.frequencies.back(), 79.0);
    for (double a : r.amplitudes) EXPECT_LT(a, 1e-13);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [data, fs] : std::vector<std::pair<std::vector<double>, double>>{
             {{}, 250.0}, {{1.0}, 250.0}, {std::vector<double>(50, 1.0), 0.0}, {std::vector<double>(50, 1.0), nan}}) {
        const auto e = calculate_fft_data(data, fs);
        EXPECT_TRUE(e.frequencies.empty());
        EXPECT_TRUE(e.amplitudes.empty());
    }
    // Non-finite samples give non-finite amplitudes but keep the frequencies.
    std::vector<double> bad(10, 1.0);
    bad[3] = std::numeric_limits<double>::infinity();
    const auto nf = calculate_fft_data(bad, 10);
    ASSERT_EQ(nf.frequencies.size(), 4u);
    for (double a : nf.amplitudes) EXPECT_FALSE(std::isfinite(a));
}

// A transform run on a thread of its own, and the CPU time that thread used for it.
struct Transformed {
    FftSpectrum spectrum;
    std::chrono::nanoseconds cpu{};
};

std::chrono::nanoseconds cpu_time_of(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return {};  // the thread has ended
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Transforms `x` on a thread of its own, so that a slow transform fails the test instead of
// holding the whole run, and returns once that thread has ended. Returns nullopt once that
// thread has used more than `cpu_limit` of CPU time, or none at all for 30 s (it hangs); it is
// then left to end on its own, keeping what it uses alive. The limit is on CPU time because
// other processes sharing the cores stretch the time that passes at will, not the work a
// transform does.
std::optional<Transformed> transform_within(std::shared_ptr<const std::vector<double>> x, double fs,
                                            std::chrono::nanoseconds cpu_limit) {
    auto started = std::make_shared<std::promise<clockid_t>>();
    auto done = std::make_shared<std::promise<Transformed>>();
    auto clock_of_thread = started->get_future();
    auto result = done->get_future();
    std::thread worker([x, fs, started, done] {
        clockid_t clock{};
        ::pthread_getcpuclockid(::pthread_self(), &clock);
        started->set_value(clock);
        const auto before = cpu_time_of(CLOCK_THREAD_CPUTIME_ID);
        auto spectrum = calculate_fft_data(*x, fs);
        done->set_value(Transformed{std::move(spectrum), cpu_time_of(CLOCK_THREAD_CPUTIME_ID) - before});
    });
    const clockid_t clock = clock_of_thread.get();
    auto used = cpu_time_of(clock);
    auto last_progress = std::chrono::steady_clock::now();
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const auto now_used = cpu_time_of(clock);
        const bool over = now_used > cpu_limit;
        if (now_used != used) last_progress = std::chrono::steady_clock::now();
        used = now_used;
        const bool stuck = std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(30);
        // The thread may have finished between the two reads (its clock then reads 0).
        if ((over || stuck) && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            worker.detach();
            return std::nullopt;
        }
    }
    worker.join();
    return result.get();
}

std::shared_ptr<const std::vector<double>> noise(std::size_t n) {
    std::mt19937_64 gen(n);
    std::normal_distribution<double> dist(0, 3);
    auto x = std::make_shared<std::vector<double>>(n);
    for (double& v : *x) v = dist(gen);
    return x;
}

// A block whose length has a large prime factor is transformed in about the time of a
// power-of-two block of twice its length, measured here, not in time growing with length *
// prime factor (a million-sample prime length would otherwise take hours), and still matches
// the definition.
TEST(FftSpectrum, LongBlockOfPrimeLengthIsTransformedQuickly) {
    const double fs = 250.0;
    const std::size_t power_of_two = std::size_t{1} << 21;
    const auto reference = transform_within(noise(power_of_two), fs, std::chrono::minutes(10));
    ASSERT_TRUE(reference) << "the power-of-two block was not transformed";
    for (const std::size_t n : {std::size_t{1000003}, std::size_t{2 * 3 * 166669}}) {
        ASSERT_LE(2 * n, power_of_two);
        const auto x = noise(n);
        const auto limit = 20 * reference->cpu;
        const auto transformed = transform_within(x, fs, limit);
        ASSERT_TRUE(transformed) << n << ": more than " << std::chrono::duration<double>(limit).count()
                                 << " s of CPU time, 20 times what the power-of-two block took";
        const FftSpectrum& r = transformed->spectrum;
        const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
        ASSERT_EQ(r.frequencies.size(), r.amplitudes.size());
        ASSERT_EQ(r.frequencies.size(), static_cast<std::size_t>(std::ceil(80.0 / step)) - 1) << n;
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{777}, std::size_t{40000},
                              r.frequencies.size()}) {
            EXPECT_EQ(r.frequencies[k - 1], static_cast<double>(k) * step);
            const double expected = dft_amplitude(*x, k, fs);
            EXPECT_NEAR(r.amplitudes[k - 1], expected, 1e-9 * (1 + expected)) << n << " " << k;
        }
    }
}

// Plans are kept per length and lent to one call at a time: calls on several threads at once,
// for one length and for several, give the bits a lone call gives.
TEST(FftSpectrum, ConcurrentCallsGiveTheSameSpectraAsALoneCall) {
    const std::size_t lengths[] = {256, 250, 101, 4096, 97, 1000};
    std::vector<std::vector<double>> inputs;
    std::vector<FftSpectrum> alone;
    for (std::size_t n : lengths) {
        std::mt19937_64 gen(n);
        std::normal_distribution<double> dist(0, 1);
        std::vector<double> x(n);
        for (double& v : x) v = dist(gen);
        alone.push_back(calculate_fft_data(x, 250.0));
        inputs.push_back(std::move(x));
    }
    auto failures = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t, failures] {
            for (int round = 0; round < 40; ++round) {
                const std::size_t i = static_cast<std::size_t>(t + round) % inputs.size();
                const FftSpectrum r = calculate_fft_data(inputs[i], 250.0);
                if (r.frequencies != alone[i].frequencies || r.amplitudes != alone[i].amplitudes) ++*failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures->load(), 0);
}

// A plan is built once per length and kept: further calls of the lengths just used build none.
// (A cache whose byte count drifts, by not taking off what a lent plan holds or adding too much
// back, soon counts more than its budget and evicts plans that it then builds again.)
TEST(FftSpectrum, PlanCacheBuildsOnePlanPerLength) {
    // A Bluestein plan of about 10 MB (of a 64 MB budget), a real one and an odd complex one.
    const std::size_t lengths[] = {100'003, 60'000, 999};
    std::vector<std::vector<double>> inputs;
    for (std::size_t n : lengths) inputs.push_back(sine(n, 250.0, 10.0, 1.0));
    for (const auto& x : inputs) calculate_fft_data(x, 250.0);  // built now, or kept from before
    const std::size_t built = fft_plans_built();
    for (int round = 0; round < 10; ++round) {
        for (const auto& x : inputs) calculate_fft_data(x, 250.0);
    }
    EXPECT_EQ(fft_plans_built() - built, 0u);
}
