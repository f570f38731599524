// A log sink for tests that keeps every record. One is installed per test process, on first
// use, with the threshold given at that moment; tests change the threshold as they need.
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

inline CaptureSink& capture_sink(log::LevelFilter initial = log::LevelFilter::Debug) {
    static CaptureSink* sink = [initial] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!log::install_sink(std::move(owned))) std::abort();  // another sink got there first
        log::set_max_level(initial);
        return raw;
    }();
    return *sink;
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
