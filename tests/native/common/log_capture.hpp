// A log sink for tests that keeps every record. One is installed per test process, on first
// use; each test sets the threshold it needs.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace qn::test {

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "{" << static_cast<int>(l.level) << ", " << l.target << ", \"" << l.message << "\"}";
}

class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<LogLine> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// The process's capturing sink, installed on first use. Installing it leaves the threshold as
// it is: the threshold belongs to the process, so a test that depends on it sets it itself (the
// overload below, or log::set_max_level) and sees the same records whatever ran before it in the
// same process.
inline CaptureSink& capture_sink() {
    static CaptureSink* sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!log::install_sink(std::move(owned))) std::abort();  // another sink got there first
        return raw;
    }();
    return *sink;
}

// The sink, with the threshold set to `level` now (on every call, not only the first).
inline CaptureSink& capture_sink(log::LevelFilter level) {
    CaptureSink& sink = capture_sink();
    log::set_max_level(level);
    return sink;
}

// Lines of one target only.
inline std::vector<LogLine> lines_of(const std::vector<LogLine>& all, std::string_view target) {
    std::vector<LogLine> out;
    for (const auto& l : all) {
        if (l.target == target) out.push_back(l);
    }
    return out;
}

}  // namespace qn::test
