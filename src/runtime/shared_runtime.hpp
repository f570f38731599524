// The process-wide asynchronous runtime: one io_context run by a pool of worker threads.
//
// Every asynchronous body and every background task of the system (read loops, senders,
// listeners, dispatch tasks) runs here. The runtime is built on first use and lives until the
// process ends: it is never stopped and never destroyed, so that worker threads still running
// while the Python interpreter shuts down find their io_context intact.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::runtime {

// Environment setting that fixes the number of worker threads. When it is absent the count is
// kDefaultWorkerThreads, whatever the number of CPUs.
//
// Only the first worker serves the runtime all the time; the others stand by. A handler that an
// idle worker could take wakes it (a thread wake-up each, and one more for the reactor, handed
// on whenever a reactor completion leaves the reactor idle), so with one serving worker every
// post, every completion and every step of a connection's chain stays on that thread
// (measured with bench/bench_stream.py and bench/bench_modbus.py). But a worker can be held up:
// a Python callback waits for the interpreter lock and then runs as long as it likes, and one
// that waits for the event loop, which waits for an awaitable of the SDK, would wait for ever if
// no other worker served the runtime. So a standing-by worker serves the runtime while more
// workers are inside a BlockingScope (runtime/blocking_scope.hpp: every call into Python) than
// standing-by workers serve, called in as the scope begins, and while the runtime does not
// answer a probe within 100 ms (a handler that holds its worker up without a scope, or more work
// than one worker gets through). It goes back to standing by when neither holds.
inline constexpr const char* kWorkerThreadsEnv = "QN_WORKER_THREADS";
inline constexpr std::size_t kDefaultWorkerThreads = 2;
// Largest accepted value of that setting.
inline constexpr std::size_t kMaxWorkerThreads = 1024;

// Returns the shared io_context, building it (and starting its workers) on the first call.
// Thread-safe. Throws std::runtime_error when the runtime cannot be built (an invalid worker
// count setting, or no worker thread could be started); a later call tries again.
asio::io_context& shared_runtime();

// Number of worker threads of the shared runtime (builds it when needed).
std::size_t shared_runtime_worker_count();

// Parses a worker count setting: a decimal integer from 1 to kMaxWorkerThreads, nothing else
// (no sign, no blanks). The error says what is wrong with the text.
Result<std::size_t> parse_worker_count(std::string_view text);

// The worker count for a given value of the environment setting (nullopt: not set).
Result<std::size_t> worker_count_from_setting(std::optional<std::string_view> setting);

// Runs `body` on the shared runtime as a detached background task. A body that ends with an
// exception is logged at Error under `what`; nothing else is told. Use spawn_cancellable
// (runtime/cancellable_task.hpp) when the caller needs the outcome or must be able to cancel.
void spawn_detached(asio::awaitable<void> body, std::string_view what);

}  // namespace qn::runtime
