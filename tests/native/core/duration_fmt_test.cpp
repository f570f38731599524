// The duration form of log texts.
#include <gtest/gtest.h>

#include "core/debug_fmt.hpp"

namespace {

// Each expected text uses the largest of ns, µs, ms and s that is at least one, with every digit
// up to the last nonzero one: 12'000'001 ns is 12 ms and 1 ns, so "12.000001ms". Seconds are the
// top unit (3723s), and a negative duration reads "0ns".
TEST(DebugFmtDuration, LargestUnitWithEverySignificantDigit) {
    using std::chrono::nanoseconds;
    struct Case {
        long long ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1000, "1\u00b5s"},
        {1500, "1.5\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {250'000'000, "250ms"},
        {12'000'001, "12.000001ms"},
        {1'000'000'000, "1s"},
        {1'500'000'000, "1.5s"},
        {1'000'000'001, "1.000000001s"},
        {3'723'000'000'000, "3723s"},
        {-5, "0ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::debug_fmt::duration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
