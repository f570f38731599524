// Helpers shared by the signal-processing tests.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <bit>
#include <chrono>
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

// The CPU time the calling thread has used so far. A bound on the cost of a computation run on
// the test's thread is put on this, not on the time that passes, which other processes sharing
// the core stretch at will.
inline std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

using CapturedRecord = qn::test::LogLine;

inline qn::test::CaptureSink& capture_sink() { return qn::test::capture_sink(log::LevelFilter::Trace); }

}  // namespace qn::dsp::testing
