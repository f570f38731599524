// The process-wide asynchronous runtime: one io_context run by a pool of worker threads.
//
// Every asynchronous body and every background task of the system (read loops, senders,
// listeners, dispatch tasks) runs here. The runtime is built on first use and lives until the
// process ends: it is never stopped and never destroyed, so that worker threads still running
// while the Python interpreter shuts down find their io_context intact.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::runtime {

// Returns the shared io_context, building it (and starting its workers) on the first call.
// Thread-safe. Throws std::runtime_error when the runtime cannot be built (no worker thread
// could be started); a later call tries again.
asio::io_context& shared_runtime();

// Number of worker threads of the shared runtime (builds it when needed).
std::size_t shared_runtime_worker_count();

// The number of worker threads for a machine that reports `cpus` CPUs: one per CPU, but at
// least 2, so that a body that blocks its worker for a moment never holds up every other task
// (0 stands for a machine that reports nothing).
std::size_t worker_count_for(unsigned cpus);

// Runs `body` on the shared runtime as a detached background task. A body that ends with an
// exception is logged at Error under `what`; nothing else is told. Use spawn_cancellable
// (runtime/cancellable_task.hpp) when the caller needs the outcome or must be able to cancel.
void spawn_detached(asio::awaitable<void> body, std::string_view what);

}  // namespace qn::runtime
