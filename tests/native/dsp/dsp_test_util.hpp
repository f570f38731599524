// Helpers shared by the signal-processing tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "core/log.hpp"

namespace qn::dsp::testing {

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bit-for-bit equality (distinguishes -0.0 from 0.0, accepts equal NaNs).
inline ::testing::AssertionResult same_bits(const std::vector<double>& got,
                                            const std::vector<double>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "size " << got.size() << " != " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            return ::testing::AssertionFailure()
                   << "index " << i << ": " << got[i] << " != " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

using CapturedRecord = qn::test::LogLine;

inline qn::test::CaptureSink& capture_sink() { return qn::test::capture_sink(log::LevelFilter::Trace); }

}  // namespace qn::dsp::testing
