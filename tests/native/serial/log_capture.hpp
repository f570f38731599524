// A log sink that keeps every record, installed once for the whole test process.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace qn::test {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    std::vector<CapturedRecord> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// The process-wide capture sink, installed at first use with MAX_LOG_LEVEL at Debug.
inline CaptureSink& capture_sink() {
    static CaptureSink* sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!log::install_sink(std::move(owned))) std::abort();  // another sink got there first
        log::set_max_level(log::LevelFilter::Debug);
        return raw;
    }();
    return *sink;
}

}  // namespace qn::test
