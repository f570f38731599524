// Log records made while a native lock is held, handed to the sink only after it is released.
//
// The Python sink takes the interpreter lock; a thread must never wait for it while holding a
// lock that another thread may need. Code that runs under such a lock writes its records into a
// RecordBuffer instead, and the lock holder dispatches them once the lock is released:
//
//     QN_DEFER_WARN(conn.log, "modbus_write_value failed, {}", err);   // under the lock
//     ...
//     auto records = conn.log.take();                                 // still under the lock
//     guard.unlock();
//     log::dispatch_all(records);                                     // records reach the sink
//
// The level is tested when the record is made, as for direct records, so a disabled level costs
// no formatting. Targets and file names must be string literals (they are kept as views).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace qn::log {

struct OwnedRecord {
    Level level;
    std::string_view target;
    const char* file;
    std::uint32_t line;
    std::string message;
};

class RecordBuffer {
public:
    template <typename... Args>
    void add(Level level, std::string_view target, const char* file, std::uint32_t line,
             fmt::format_string<Args...> format, Args&&... args) noexcept {
        try {
            records_.push_back(
                OwnedRecord{level, target, file, line, fmt::format(format, std::forward<Args>(args)...)});
        } catch (...) {
            // A record that cannot be made (out of memory) is dropped, never worth a fault.
        }
    }

    // The records made so far, in order; the buffer is left empty.
    std::vector<OwnedRecord> take() noexcept { return std::exchange(records_, {}); }
    bool empty() const noexcept { return records_.empty(); }

private:
    std::vector<OwnedRecord> records_;
};

// Hands every record to the sink, in order. Call without any native lock held.
inline void dispatch_all(const std::vector<OwnedRecord>& records) noexcept {
    for (const auto& r : records) dispatch(r.level, r.target, r.file, r.line, r.message);
}

}  // namespace qn::log

#define QN_DEFER_AT(buffer, lvl, ...)                                                            \
    do {                                                                                         \
        if (::qn::log::level_passes(lvl)) {                                                      \
            (buffer).add(lvl, kLogTarget, ::qn::log::relative_file(__FILE__),                    \
                         static_cast<std::uint32_t>(__LINE__), __VA_ARGS__);                      \
        }                                                                                        \
    } while (0)

#define QN_DEFER_WARN(buffer, ...) QN_DEFER_AT(buffer, ::qn::log::Level::Warn, __VA_ARGS__)
#define QN_DEFER_INFO(buffer, ...) QN_DEFER_AT(buffer, ::qn::log::Level::Info, __VA_ARGS__)
#define QN_DEFER_DEBUG(buffer, ...) QN_DEFER_AT(buffer, ::qn::log::Level::Debug, __VA_ARGS__)
