#include "runtime/exit_gate.hpp"

#include <unistd.h>

#include <asio/error.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace qn::runtime::exit_gate {
namespace {

std::atomic<bool> g_closed{false};
// Passes held now, by every thread.
std::atomic<int> g_inside{0};
// Passes held by this thread (the exiting thread may be one of ours, inside a handler).
thread_local int t_passes = 0;

// Everything below is created once and never destroyed: the exit handler and the threads it
// waits for use it while static objects are being destroyed.
struct State {
    // Guards `armed` and `actions`; also the mutex of `left`. Never held while running an
    // action.
    std::mutex mutex;
    std::condition_variable left;  // a pass was released after the gate closed
    bool armed = false;
    std::vector<std::function<void()>> actions;
};

State& state() {
    static auto* s = new State;
    return *s;
}

void close_at_exit() {
    if (g_closed.exchange(true, std::memory_order_seq_cst)) return;
    auto& s = state();
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        actions = s.actions;
    }
    for (auto& action : actions) {
        try {
            action();
        } catch (...) {
            // Nothing can be reported any more; the wait below still bounds the exit.
        }
    }
    const int own = t_passes;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.left.wait_for(lock, kExitWait, [own] { return g_inside.load(std::memory_order_seq_cst) <= own; });
}

}  // namespace

void arm() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.armed) return;
    // Asio's error categories are statics made on first use. Made now, before the handler is
    // registered, they outlive it: a thread that turns an error code into text while the process
    // exits finds them whole.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::system_category();
    // A process that cannot register the handler exits as it would have without the gate.
    s.armed = std::atexit(&close_at_exit) == 0;
}

void on_close(std::function<void()> action) {
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.actions.push_back(std::move(action));
    }
    arm();
}

bool closed() noexcept { return g_closed.load(std::memory_order_acquire); }

void park() noexcept {
    for (;;) ::pause();
}

void retire() noexcept {
    const int held = std::exchange(t_passes, 0);
    if (held > 0) {
        g_inside.fetch_sub(held, std::memory_order_seq_cst);
        if (g_closed.load(std::memory_order_seq_cst)) {
            auto& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.left.notify_all();
        }
    }
    park();
}

Pass::Pass() noexcept {
    // Counted before the gate is read, and the handler closes the gate before it counts: either
    // the handler waits for this pass, or this thread sees the gate closed.
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    if (g_closed.load(std::memory_order_seq_cst)) {
        g_inside.fetch_sub(1, std::memory_order_seq_cst);
        park();
    }
    ++t_passes;
}

Pass::~Pass() {
    --t_passes;
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
    if (g_closed.load(std::memory_order_seq_cst)) {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.left.notify_all();
    }
}

}  // namespace qn::runtime::exit_gate
