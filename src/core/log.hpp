// Logging facade: every log statement of the system goes through here.
//
// A statement names a level, a target (its module path, "qn_device_sdk::proto::msg_parser") and a
// message. The level is tested against MAX_LOG_LEVEL first; only a passing statement formats its
// message and hands the record to the installed sink. Before a sink is installed MAX_LOG_LEVEL is
// Off and statements cost one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/forced_unwind.hpp"

namespace qn::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off = 0, otherwise the rank of the most verbose level that passes.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline bool passes(Level level, LevelFilter filter) {
    return static_cast<int>(level) <= static_cast<int>(filter);
}

// Python logging level number of a level: 40, 30, 20, 10, 5.
int python_level(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;  // may be null
    std::uint32_t line;  // 0 when unknown
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
};

// Process-wide threshold; Off until a sink is installed.
extern std::atomic<int> MAX_LOG_LEVEL;

inline bool level_passes(Level level) {
    return static_cast<int>(level) <= MAX_LOG_LEVEL.load(std::memory_order_relaxed);
}

// Installs the process-wide sink. Fails (returns false) when a sink is already installed; the
// first sink stays. The sink lives until the process ends.
bool install_sink(std::unique_ptr<Sink> sink);
void set_max_level(LevelFilter filter);
Sink* installed_sink();

// Hands a formatted record to the sink (if any). Never throws, with one exception: the forced
// unwind of a thread that the interpreter ends while the record is in Python's logging (a daemon
// thread during finalisation) passes through, since stopping it would abort the process.
void dispatch(Level level, std::string_view target, const char* file, std::uint32_t line,
              std::string_view message);

template <typename... Args>
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::format_string<Args...> format, Args&&... args) {
    try {
        std::string message = fmt::format(format, std::forward<Args>(args)...);
        dispatch(level, target, file, line, message);
    } catch (...) {
        if (core::handling_forced_unwind()) throw;  // see dispatch
        // Formatting never throws for the formats used here; a log line is never worth a fault.
    }
}

// Source file path relative to the project root, so records carry a stable, readable path.
constexpr const char* relative_file(const char* path) {
#ifdef QN_SOURCE_ROOT
    const char* root = QN_SOURCE_ROOT;
    const char* p = path;
    while (*root != '\0' && *p == *root) { ++root; ++p; }
    return *root == '\0' ? p : path;
#else
    return path;
#endif
}

}  // namespace qn::log

// Each .cpp that logs declares `constexpr std::string_view kLogTarget = "qn_device_sdk::...";`
// in its namespace; the macros pick it up from there.
#define QN_LOG_AT(lvl, target, ...)                                                              \
    do {                                                                                         \
        if (::qn::log::level_passes(lvl)) {                                                      \
            ::qn::log::write(lvl, target, ::qn::log::relative_file(__FILE__),                   \
                             static_cast<std::uint32_t>(__LINE__), __VA_ARGS__);                 \
        }                                                                                        \
    } while (0)

#define QN_ERROR(...) QN_LOG_AT(::qn::log::Level::Error, kLogTarget, __VA_ARGS__)
#define QN_WARN(...) QN_LOG_AT(::qn::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define QN_INFO(...) QN_LOG_AT(::qn::log::Level::Info, kLogTarget, __VA_ARGS__)
#define QN_DEBUG(...) QN_LOG_AT(::qn::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define QN_TRACE(...) QN_LOG_AT(::qn::log::Level::Trace, kLogTarget, __VA_ARGS__)
