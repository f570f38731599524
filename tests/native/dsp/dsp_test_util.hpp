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

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// Sink that keeps every record; installed once per test process.
class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard lock(mutex_);
        records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<CapturedRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

inline CaptureSink& capture_sink() {
    static CaptureSink* sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!log::install_sink(std::move(owned))) std::abort();
        log::set_max_level(log::LevelFilter::Trace);
        return raw;
    }();
    return *sink;
}

}  // namespace qn::dsp::testing
