#include "core/log.hpp"

#include <mutex>

namespace qn::log {

std::atomic<int> MAX_LOG_LEVEL{0};

namespace {
// The sink is set once and never replaced or destroyed (records may arrive from any thread at
// any time, also during interpreter shutdown).
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_install_mutex;
}  // namespace

int python_level(Level level) {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug: return 10;
        case Level::Trace: return 5;
    }
    return 0;
}

bool install_sink(std::unique_ptr<Sink> sink) {
    std::lock_guard<std::mutex> guard(g_install_mutex);
    if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
    g_sink.store(sink.release(), std::memory_order_release);
    return true;
}

void set_max_level(LevelFilter filter) {
    MAX_LOG_LEVEL.store(static_cast<int>(filter), std::memory_order_relaxed);
}

Sink* installed_sink() { return g_sink.load(std::memory_order_acquire); }

void dispatch(Level level, std::string_view target, const char* file, std::uint32_t line,
              std::string_view message) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    try {
        sink->log(Record{level, target, message, file, line});
    } catch (...) {
        if (core::handling_forced_unwind()) throw;
    }
}

}  // namespace qn::log
