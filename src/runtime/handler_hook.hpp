// Asio's handler tracking hooks, used for one thing: telling the runtime's watch that a runtime
// worker has begun to run a handler (shared_runtime.cpp).
//
// The watch notices a runtime that does not get through its work: a handler that holds its
// worker up, or more work than the serving workers get through. It checks by ticking, and a
// tick wakes a thread, so it ticks only while work goes on: the first handler after a quiet
// spell wakes it, and it goes back to sleep once a tick has seen no handler begin. Counting
// handlers where Asio invokes them catches every one of them, whatever queued it (a coroutine,
// a strand, a plain completion handler), at the cost of one atomic increment each.
//
// This header is named by ASIO_CUSTOM_HANDLER_TRACKING, set for every translation unit by the
// build (CMakeLists.txt): Asio includes it in place of its own tracking, and every object file
// must agree on it. Every other hook is empty, as when tracking is off.
#pragma once

#include "runtime/blocking_scope.hpp"

namespace qn::runtime::detail {

// Counts a handler begun on a runtime worker and wakes the watch when it sleeps.
void worker_handler_begins() noexcept;

inline void handler_invocation_begins() noexcept {
    if (t_runtime_worker) worker_handler_begins();
}

}  // namespace qn::runtime::detail

#define ASIO_INHERIT_TRACKED_HANDLER
#define ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define ASIO_HANDLER_TRACKING_INIT (void)0
#define ASIO_HANDLER_LOCATION(args) (void)0
#define ASIO_HANDLER_CREATION(args) (void)0
#define ASIO_HANDLER_COMPLETION(args) (void)0
#define ASIO_HANDLER_INVOCATION_BEGIN(args) ::qn::runtime::detail::handler_invocation_begins()
#define ASIO_HANDLER_INVOCATION_END (void)0
#define ASIO_HANDLER_OPERATION(args) (void)0
#define ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_READ_EVENT 0
#define ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
