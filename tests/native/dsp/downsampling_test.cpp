/*
 * Tests apply_downsampling, which cuts data into consecutive windows of the given size, drops a
 * trailing partial window, and reduces each window by the chosen operation; Extremes yields a min
 * then a max per window. Results are compared bit for bit, so the sign of zero, which of two equal
 * values is picked, and where NaN lands all count. A sort-based reference checks the median on
 * random windows. Other tests pin the exceptions for window 0, for NaN comparisons and for an
 * out-of-range operation code, plus the enum member tables and their code lookups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "data_handler/enums.hpp"
#include "data_handler/filter.hpp"
#include "dsp_test_util.hpp"

using namespace qn::dsp;
using qn::dsp::testing::bits;
using qn::dsp::testing::same_bits;
using Op = DownsamplingOperations;

namespace {
// A quiet NaN and positive infinity, used as table inputs and expected outputs.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Downsampling, Table) {
    // A named case: input, window size, operation and the exact expected output.
    struct Case {
        const char* name;
        std::vector<double> data;
        std::uint64_t window;
        Op op;
        std::vector<double> want;
    };
    // Window 3 over seven values gives [1,2,3] → 2 and [4,5,6] → 5; the 7 is dropped.
    const std::vector<double> seven{1, 2, 3, 4, 5, 6, 7};
    // Median of {3,1,2,4} sorts to 1,2,3,4 and averages 2 and 3 into 2.5; Extremes of [3,2] gives
    // min 2 then max 3.
    const Case cases[] = {
        {"mean drops the tail", seven, 3, Op::Mean, {2.0, 5.0}},
        {"window larger than data", seven, 8, Op::Mean, {}},
        {"empty data", {}, 3, Op::Max, {}},
        {"median even", {3, 1, 2, 4}, 4, Op::Median, {2.5}},
        {"median window 1", {3, 1, 2, 4}, 1, Op::Median, {3, 1, 2, 4}},
        {"median odd", {9, -1, 4, 4, 0, 7, 2, 2, 2}, 3, Op::Median, {4, 4, 2}},
        {"median duplicates", {5, 5, 1, 5, 1, 1}, 6, Op::Median, {3.0}},
        {"median larger odd", {7, 3, 9, 1, 5, 8, 2}, 7, Op::Median, {5}},
        {"extremes", {1, 5, 3, 2}, 2, Op::Extremes, {1, 5, 2, 3}},
        {"max", {1, 5, 3, 2, 9}, 2, Op::Max, {5, 3}},
        {"min", {1, 5, 3, 2, 9}, 2, Op::Min, {1, 2}},
        {"sum", {1, 5, 3, 2, 9}, 5, Op::Sum, {20}},
        {"first", {1, 5, 3, 2, 9}, 2, Op::First, {1, 3}},
        {"last", {1, 5, 3, 2, 9}, 2, Op::Last, {5, 2}},
        {"sum of -0.0 is -0.0", {-0.0, -0.0, -0.0}, 3, Op::Sum, {-0.0}},
        {"mean of -0.0 is 0.0", {-0.0, -0.0, -0.0}, 3, Op::Mean, {0.0}},
        {"max takes a later equal", {0.0, -0.0}, 2, Op::Max, {-0.0}},
        {"min keeps the earlier equal", {0.0, -0.0}, 2, Op::Min, {0.0}},
        {"extremes of signed zeros", {0.0, -0.0}, 2, Op::Extremes, {0.0, -0.0}},
        {"max window 1 passes NaN", {1.0, kNaN}, 1, Op::Max, {1.0, kNaN}},
        {"min window 1 passes NaN", {kNaN}, 1, Op::Min, {kNaN}},
        {"mean propagates NaN", {1.0, kNaN, 2.0, 3.0}, 2, Op::Mean, {kNaN, 2.5}},
        {"sum propagates inf", {kInf, 1.0}, 2, Op::Sum, {kInf}},
        {"first/last pass NaN", {kNaN, 1.0}, 2, Op::First, {kNaN}},
        // NaN pivot: every comparison is false, so the pivot itself is the result.
        {"median with NaN pivot", {1.0, kNaN, 3.0}, 3, Op::Median, {kNaN}},
        // NaN away from the pivot joins neither side and is never selected here.
        {"median with NaN aside", {kNaN, 2.0, 1.0}, 3, Op::Median, {2.0}},
    };
    // same_bits tells -0.0 from 0.0 and accepts NaN where NaN is expected.
    for (const auto& c : cases) {
        EXPECT_TRUE(same_bits(apply_downsampling(c.data, c.window, c.op), c.want)) << c.name;
    }
}

TEST(Downsampling, MedianMatchesSortedRankOnRandomWindows) {
    // A fixed seed keeps runs repeatable; integers in -20..20 make duplicate values in a window
    // common.
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> value(-20, 20);
    for (std::uint64_t w = 1; w <= 12; ++w) {
        std::vector<double> data(w * 20);
        for (double& v : data) v = value(gen);
        const auto out = apply_downsampling(data, w, Op::Median);
        ASSERT_EQ(out.size(), 20u);
        for (std::size_t i = 0; i < 20; ++i) {
            std::vector<double> win(data.begin() + i * w, data.begin() + (i + 1) * w);
            std::sort(win.begin(), win.end());
            // Odd w takes the middle element, even w averages the two middles: w = 4 averages
            // win[1] and win[2].
            const double want = w % 2 ? win[w / 2] : (win[w / 2 - 1] + win[w / 2]) * 0.5;
            EXPECT_EQ(out[i], want) << "window " << w << " #" << i;
        }
    }
}

TEST(Downsampling, Failures) {
    // Window 0 fails, also on empty data.
    for (Op op : {Op::Mean, Op::Median, Op::Extremes}) {
        EXPECT_THROW(apply_downsampling(std::vector<double>{1, 2}, 0, op), std::invalid_argument);
        // Empty data with window 3 returns empty, yet with window 0 it throws, so window 0 fails
        // before any data is looked at.
        EXPECT_THROW(apply_downsampling({}, 0, op), std::invalid_argument);
    }
    // Comparing a NaN in a window of two or more fails.
    for (Op op : {Op::Max, Op::Min, Op::Extremes}) {
        EXPECT_THROW(apply_downsampling(std::vector<double>{1.0, kNaN}, 2, op), std::domain_error);
        EXPECT_THROW(apply_downsampling(std::vector<double>{kNaN, 1.0, 2.0}, 3, op), std::domain_error);
        // The NaN sits in the second window [4,5,NaN], so the check covers every window, not just
        // the first.
        EXPECT_THROW(apply_downsampling(std::vector<double>{1, 2, 3, 4, 5, kNaN}, 3, op), std::domain_error);
    }
    // Code 8 is one past Extremes (7) and is rejected with invalid_argument.
    EXPECT_THROW(apply_downsampling(std::vector<double>{1}, 1, static_cast<Op>(8)), std::invalid_argument);
}

TEST(Enumerations, MembersInDeclarationOrder) {
    // Each member table lists names in declaration order, with a value equal to its index.
    ASSERT_EQ(kNoiseTypesMembers.size(), 3u);
    const char* noise[] = {"FIFTY", "SIXTY", "FIFTY_AND_SIXTY"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kNoiseTypesMembers[i].name, noise[i]);
        EXPECT_EQ(kNoiseTypesMembers[i].value, i);
    }
    ASSERT_EQ(kDownsamplingOperationsMembers.size(), 8u);
    const char* ops[] = {"Mean", "Median", "Max", "Min", "Sum", "First", "Last", "Extremes"};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(kDownsamplingOperationsMembers[i].name, ops[i]);
        EXPECT_EQ(kDownsamplingOperationsMembers[i].value, i);
    }
    EXPECT_EQ(static_cast<int>(NoiseTypes::FIFTY_AND_SIXTY), 2);
    EXPECT_EQ(static_cast<int>(Op::Extremes), 7);
    EXPECT_EQ(noise_type_from_code(1), NoiseTypes::SIXTY);
    // A code one past the last member converts to an empty result: 3 for noise types, 8 for
    // operations.
    EXPECT_FALSE(noise_type_from_code(3));
    EXPECT_EQ(downsampling_operation_from_code(7), Op::Extremes);
    EXPECT_FALSE(downsampling_operation_from_code(8));
}
