#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <vector>

#include <limits>
#include <random>
#include <span>

#include "data_handler/enums.hpp"
#include "data_handler/filter.hpp"
#include "data_handler/median.hpp"
#include "dsp_test_util.hpp"

using namespace qn::dsp;
using qn::dsp::testing::bits;
using qn::dsp::testing::same_bits;
using qn::dsp::testing::thread_cpu_time;

namespace {

// A window on which choosing the middle element as pivot removes one element per round: the
// element in the middle of what is left is always the largest or the smallest remaining value,
// alternately, so the rank sought never leaves the bigger side. Taking the middle out of a list
// again and again takes the positions outward from the centre, one to each side in turn.
std::vector<double> middle_pivot_killer(std::size_t n) {
    std::vector<double> window(n);
    const std::size_t c = n / 2;
    for (std::size_t t = 0; t < n; ++t) {
        const std::size_t out = (t + 1) / 2;
        const bool right = (n % 2 == 0) == (t % 2 == 0);
        const std::size_t position = right ? c + out : c - out;
        window[position] = static_cast<double>(t % 2 == 0 ? n - 1 - t / 2 : t / 2);
    }
    return window;
}

}  // namespace

TEST(Median, CraftedWindowIsAPermutationWhoseMiddleIsAlwaysExtreme) {
    // The construction itself, checked on a small window by taking middles out of a list.
    for (std::size_t n : {6u, 7u, 64u, 65u}) {
        const auto window = middle_pivot_killer(n);
        std::vector<double> sorted = window;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], static_cast<double>(i)) << n;
        std::vector<double> rest = window;
        while (rest.size() > 1) {
            const double middle = rest[rest.size() / 2];
            const auto [lo, hi] = std::minmax_element(rest.begin(), rest.end());
            ASSERT_TRUE(middle == *lo || middle == *hi) << n << " at " << rest.size();
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(rest.size() / 2));
        }
    }
}

// A window of 100,000 samples crafted against the middle-element pivot is reduced in linear
// time, to the same value as sorting gives (with the quadratic procedure it takes seconds).
TEST(Median, CraftedWindowIsReducedQuickly) {
    for (std::size_t n : {100'000u, 99'999u}) {
        const auto window = middle_pivot_killer(n);
        const auto started = thread_cpu_time();
        const auto out = apply_downsampling(window, n, DownsamplingOperations::Median);
        const auto took = thread_cpu_time() - started;
        const double want = n % 2 ? static_cast<double>(n / 2) : (static_cast<double>(n / 2 - 1) + n / 2) * 0.5;
        EXPECT_TRUE(same_bits(out, {want})) << n;
        EXPECT_LT(took, std::chrono::milliseconds(500))
            << n << " samples took " << std::chrono::duration<double>(took).count() << " s of CPU time";
    }
}

// The fast path against the selection procedure, bit for bit, on windows drawn from small value
// sets (many ties), with infinities, zeros of both signs and NaN, of every length up to 40 and
// some long ones.
TEST(Median, FastPathEqualsTheSelectionProcedureOnRandomWindows) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Pool {
        const char* name;
        std::vector<double> values;
    };
    const Pool pools[] = {
        {"ties", {1.0, 2.0, 2.0, 3.0, -1.0}},
        {"signed zeros", {0.0, -0.0}},
        {"zeros and neighbours", {0.0, -0.0, 0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324}},
        {"infinities", {inf, -inf, 0.0, -0.0, 7.5, -7.5, inf}},
        {"with NaN", {nan, 1.0, -1.0, 0.0, -0.0, 2.0}},
        {"small integers and zeros", {-3.0, -2.0, -1.0, -0.0, 0.0, 1.0, 2.0, 3.0}},
        {"small integers, zeros and NaN", {-3.0, -2.0, -1.0, -0.0, 0.0, 1.0, 2.0, 3.0, nan}},
        {"wide", {}},  // draws from a continuous distribution instead
    };
    std::mt19937_64 gen(20240611);
    std::normal_distribution<double> normal(0.0, 1e3);
    MedianScratch fast_scratch, reference_scratch;
    std::size_t windows = 0, zero_results = 0, negative_zero_results = 0;
    for (const auto& pool : pools) {
        std::uniform_int_distribution<std::size_t> pick(0, pool.values.empty() ? 0 : pool.values.size() - 1);
        auto draw = [&] { return pool.values.empty() ? normal(gen) : pool.values[pick(gen)]; };
        std::vector<std::size_t> lengths;
        for (std::size_t w = 1; w <= 40; ++w) lengths.push_back(w);
        for (std::size_t w : {255u, 256u, 1000u, 1001u}) lengths.push_back(w);
        for (std::size_t w : lengths) {
            for (int round = 0; round < 60; ++round) {
                std::vector<double> window(w);
                for (double& v : window) v = draw();
                const double got = window_median(window, fast_scratch);
                const double want = window_median_by_selection(window, reference_scratch);
                ++windows;
                if (want == 0.0) {
                    ++zero_results;
                    if (std::signbit(want)) ++negative_zero_results;
                }
                ASSERT_EQ(bits(got), bits(want)) << pool.name << ", window of " << w << ", round " << round
                                                 << ": " << got << " != " << want;
            }
        }
    }
    // The draws reached the cases that matter: zero results of both signs.
    EXPECT_GT(windows, 20000u);
    EXPECT_GT(zero_results, 500u);
    EXPECT_GT(negative_zero_results, 100u);
}

// Which zero comes out is the procedure's doing: its pivots, not the values, decide it.
TEST(Median, SignOfAZeroResultFollowsThePivots) {
    struct Case {
        std::vector<double> window;
        double want;
    };
    const Case cases[] = {
        {{0.0, -0.0, 1.0}, -0.0},  // the middle element, -0.0, has the value of rank 1
        {{-0.0, 0.0, 1.0}, 0.0},  // the same values, the other zero in the middle
        {{1.0, 0.0, -0.0, -0.0, 2.0}, -0.0},
        {{-0.0, 5.0, 0.0, 0.0, -1.0}, 0.0},
        // even: ranks 1 and 2 are both zeros, each found by its own selection
        {{-0.0, 3.0, 0.0, -4.0}, 0.0},
        {{0.0, -0.0, -0.0, 0.0}, -0.0},
    };
    MedianScratch scratch;
    for (const auto& c : cases) {
        EXPECT_EQ(bits(window_median(c.window, scratch)), bits(c.want));
        EXPECT_EQ(bits(window_median_by_selection(c.window, scratch)), bits(c.want));
    }
}

namespace {

// Windows built on the crafted one that the fast path of a window without NaN cannot take:
// a NaN in it, or the middle ranks falling among zeros of both signs (there the sign of the
// result is whichever zero the procedure's pivots meet first).
struct Crafted {
    const char* name;
    std::vector<double> (*make)(std::size_t n);
};

// The crafted window shifted so that the value of rank n / 2 is 0.0, with the value just below
// it (the other middle rank of an even window) turned into -0.0.
std::vector<double> crafted_with_both_zeros(std::size_t n) {
    auto window = middle_pivot_killer(n);
    const double middle = static_cast<double>(n / 2);
    for (double& v : window) v = v == middle - 1 ? -0.0 : v - middle;
    return window;
}

const Crafted crafted_windows[] = {
    {"one NaN", [](std::size_t n) {
         auto window = middle_pivot_killer(n);
         window[0] = std::numeric_limits<double>::quiet_NaN();
         return window;
     }},
    {"zeros of both signs at the middle", crafted_with_both_zeros},
    {"zeros of both signs and a NaN", [](std::size_t n) {
         auto window = crafted_with_both_zeros(n);
         *std::min_element(window.begin(), window.end()) = std::numeric_limits<double>::quiet_NaN();
         return window;
     }},
};

}  // namespace

// The same windows, small enough for the selection procedure: the result is its own, bit for bit.
TEST(Median, CraftedWindowsWithNaNOrBothZerosGiveTheProcedureResult) {
    MedianScratch fast_scratch, reference_scratch;
    for (const auto& crafted : crafted_windows) {
        for (std::size_t n : {2u, 3u, 4u, 5u, 10u, 11u, 64u, 65u, 3000u, 3001u}) {
            const auto window = crafted.make(n);
            if (crafted.make != crafted_windows[0].make && n >= 4) {
                // Both zeros are there (a NaN in place of the smallest sample leaves them from 4 on).
                EXPECT_EQ(std::count_if(window.begin(), window.end(), [](double v) { return v == 0.0; }), 2);
                EXPECT_EQ(std::count_if(window.begin(), window.end(), [](double v) { return std::signbit(v) && v == 0.0; }), 1);
            }
            const double want = window_median_by_selection(window, reference_scratch);
            EXPECT_EQ(bits(window_median(window, fast_scratch)), bits(want))
                << crafted.name << ", " << n << " samples: want " << want;
        }
    }
}

// ... and 100,000 of them are reduced without the quadratic selection (which takes 9 to 19 s;
// the bound leaves room for the sanitizer build).
TEST(Median, CraftedWindowsWithNaNOrBothZerosAreReducedQuickly) {
    MedianScratch scratch;
    for (const auto& crafted : crafted_windows) {
        for (std::size_t n : {100'000u, 99'999u}) {
            const auto window = crafted.make(n);
            const auto started = thread_cpu_time();
            const double got = window_median(window, scratch);
            const auto took = thread_cpu_time() - started;
            EXPECT_LT(took, std::chrono::seconds(1))
                << crafted.name << ", " << n << " samples took " << std::chrono::duration<double>(took).count()
                << " s of CPU time";
            // The value (which zero, the test above checks on smaller windows): the first pivot
            // is the largest sample, so a NaN and that pivot leave the window in the first round
            // and the ranks are taken among the rest, in sorted order.
            std::vector<double> rest;
            const double first_pivot = window[n / 2];
            const bool has_nan = std::any_of(window.begin(), window.end(), [](double v) { return std::isnan(v); });
            for (double v : window) {
                if (!has_nan || (!std::isnan(v) && v < first_pivot)) rest.push_back(v);
            }
            ASSERT_EQ(rest.size(), has_nan ? n - 2 : n) << crafted.name;
            std::sort(rest.begin(), rest.end());
            const double want = n % 2 ? rest[n / 2] : (rest[n / 2 - 1] + rest[n / 2]) * 0.5;
            EXPECT_EQ(got, want) << crafted.name << ", " << n << " samples";
        }
    }
}
