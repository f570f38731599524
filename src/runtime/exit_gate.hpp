// The end of the process as the system's own threads see it.
//
// The runtime's worker threads and the other long-lived threads of the system (the BLE layer's
// D-Bus thread, the mDNS daemon thread) are never joined: they run until the process is gone.
// When the process exits normally, static objects are destroyed - ours, the C++ library's and
// other libraries' (Asio's error categories, for one) - and a thread that still ran handlers
// then would use objects that no longer exist. So those threads do their work inside the exit
// gate. An exit handler (registered with atexit when the first such thread starts, that is after
// every static object that exists by then, so it runs before they are destroyed) closes the gate:
// it stops the runtime's workers once each has finished the handler it is running, and waits a
// short while for every thread that is inside to leave. From then on none of them does anything
// until the process has ended.
//
// Static objects that such a thread uses and that are created later, on first use, would be
// destroyed before the handler runs: the system's own are therefore created with `new` and
// never destroyed.
//
// Threads waiting for events (in poll, or idle inside the runtime) are not "inside" the gate in
// any sense that matters: a waiting worker is woken by the stop, and the other threads take a
// pass only after their wait returns.
#pragma once

#include <chrono>
#include <functional>

namespace qn::runtime::exit_gate {

// How long the exit handler waits for threads still inside (a handler that never returns, for
// example one waiting for a lock that the exiting thread holds, cannot hold up the exit longer).
inline constexpr std::chrono::milliseconds kExitWait{2000};

// Registers the exit handler, once per process. Thread-safe; call it before starting a thread
// that takes passes.
void arm();

// Adds an action to run when the gate closes, before the handler waits (the runtime's: stop its
// io_context so that its workers leave). Arms the gate.
void on_close(std::function<void()> action);

// True once the process has begun to exit.
bool closed() noexcept;

// Blocks the calling thread until the process is gone.
[[noreturn]] void park() noexcept;

// Gives up the passes the calling thread holds, so that the exit does not wait for them, and
// parks it. For a thread that must never run again but cannot unwind to where its passes end.
[[noreturn]] void retire() noexcept;

// A pass for one piece of work of a gated thread, taken when the work starts and released when
// it ends. Once the gate has closed a pass is refused and the thread parks, for good.
class Pass {
public:
    Pass() noexcept;
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
};

}  // namespace qn::runtime::exit_gate
