// The process-wide asynchronous runtime: one io_context run by a pool of worker threads.
//
// Every asynchronous body and every background task of the system (read loops, senders,
// listeners, dispatch tasks) runs here. The runtime is built on first use and lives until the
// process ends: it is never stopped and never destroyed, so that worker threads still running
// while the Python interpreter shuts down find their io_context intact.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::runtime {

// The worker pool. One worker serves the runtime while nothing holds it up: a handler that an
// idle worker could take wakes it (a thread wake-up each, and one more for the reactor, handed
// on whenever a reactor completion leaves the reactor idle), so with one serving worker every
// post, every completion and every step of a connection's chain stays on that thread
// (measured with bench/bench_stream.py and bench/bench_modbus.py).
//
// A worker can be held up, though: a Python callback waits for the interpreter lock and then
// runs as long as it likes, and one that waits for the event loop, which waits for an awaitable
// of the SDK, would wait for ever if no other worker served the runtime. So the pool sees to it
// that a worker free of such waits serves the runtime, however many are held up:
//   - A worker that enters a BlockingScope (runtime/blocking_scope.hpp: every call into Python)
//     while no other worker serves leaves a shortage. The watch, a thread that ticks only while
//     handlers run and sleeps otherwise, calls another worker in when the shortage has lasted
//     kTakeOver, or when a probe it posted has waited kTakeOver behind the calls (a crowd of
//     short callbacks, each returning within kTakeOver): a thread of the pool that stands by,
//     or a new thread when none does, up to kMaxPoolThreads. A call into Python that returns
//     sooner (most do: a log record, a short callback) costs no thread a wake-up, and while
//     workers keep entering Python the watch ticks every kTakeOver instead of being woken.
//   - A worker called in that enters a callable (not a log record) within its first handlers
//     was handed a call queued behind the one that held up its predecessor: the queue holds
//     more, so it calls the next worker in at once. N callbacks blocked at once thus cost one
//     take-over time and N thread wake-ups or starts, and the device work queued behind them
//     runs as soon as every one of them has a thread.
//   - When every thread has been held up for kTakeOver a Warn says so, at most once a second
//     while the pool stays there; the runtime then waits for a worker to come back. A thread that
//     cannot be started (no room for its stack) is an Error, at most once a second while starts
//     keep failing. Both go out on the record writer, a thread started with the runtime and kept
//     asleep until a record comes, since a record may wait in Python (the watch and the workers
//     that call others in never log themselves); it exists before it is needed, so that a
//     failing start is reported at once, not once a held-up worker is free to write it.
//   - Every tick the watch checks that the runtime has run a probe posted before, and calls one
//     more worker in when it has not (after kHeldUp, or kTakeOver while workers enter Python): a
//     handler that holds its worker up without a BlockingScope, or more work than the serving
//     workers get through. It lets one go again after two prompt probes in a row.
//   - A worker that is no longer needed leaves the runtime after the handler it runs and
//     stands by; a thread beyond the kept count ends after kIdleEnd standing by. A worker that a
//     forced unwind ends (pthread_exit in a handler) is replaced.
//
// Environment setting that fixes the number of worker threads the pool keeps (one serving, the
// others standing by, ready to take over without starting a thread). When it is absent the
// count is kDefaultWorkerThreads, whatever the number of CPUs.
inline constexpr const char* kWorkerThreadsEnv = "QN_WORKER_THREADS";
inline constexpr std::size_t kDefaultWorkerThreads = 2;
// Largest accepted value of that setting.
inline constexpr std::size_t kMaxWorkerThreads = 1024;
// Most threads the pool runs at once (or the setting, when larger).
inline constexpr std::size_t kMaxPoolThreads = 256;
// How long a thread beyond the kept count stands by before it ends.
inline constexpr std::chrono::seconds kIdleEnd{5};
// How long the runtime may go without running a probe before the watch calls a worker in.
inline constexpr std::chrono::milliseconds kHeldUp{100};
// How long every serving worker may be in Python before the watch calls another in. Short next
// to what a device's kernel buffer holds (a 4 KiB serial buffer fills in 44 ms at 921,600
// baud), longer than most calls into Python take, the wait for the interpreter lock included
// (Python hands the lock on every 5 ms).
inline constexpr std::chrono::milliseconds kTakeOver{10};

// Returns the shared io_context, building it (and starting its workers) on the first call.
// Thread-safe. Throws std::runtime_error when the runtime cannot be built (an invalid worker
// count setting, or no worker thread could be started); a later call tries again.
asio::io_context& shared_runtime();

// Number of worker threads the pool of the shared runtime keeps (builds it when needed).
std::size_t shared_runtime_worker_count();

// What the pool is doing now, for tests and diagnostics.
struct PoolCounts {
    std::size_t threads = 0;  // threads of the pool, serving or standing by
    std::size_t serving = 0;  // threads serving the runtime (or called in to)
    std::size_t blocked = 0;  // serving threads inside a BlockingScope
    std::size_t extra = 0;    // serving threads the watch called in for a held-up runtime
    // How long the runtime may go without running the watch's probe before the watch calls a
    // worker in: kHeldUp, or kTakeOver while workers enter Python of late (and for a probe posted
    // then, until it has run).
    std::chrono::milliseconds held_up_after = kHeldUp;
};
PoolCounts shared_runtime_pool_counts();

// Called by a worker thread of the pool just before it ends (a thread beyond the kept count that
// stood by for kIdleEnd, or one a forced unwind ends), to release what the thread keeps (the binding layer: its Python thread
// state). Set once, before the runtime is built; the hook must not block for long.
void set_worker_exit_hook(void (*hook)()) noexcept;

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
