// Scopes in which a runtime worker runs code that may block for long: a call into Python, which
// waits for the interpreter lock and then runs whatever the callback does.
//
// A coroutine that a worker runs keeps the completions it makes for itself on that worker (see
// asio_compat.hpp): they run once the worker's handler has returned. A coroutine started inside
// such a scope (an awaitable that a Python callback makes starts its body at once, on the
// callback's thread) must not: the callback may then wait for that very body (through the event
// loop) and would wait for ever. Inside the scope, completions go to whichever worker is free,
// and on a runtime worker the scope makes sure another worker serves the runtime until it ends,
// calling one in soon (kTakeOver) when none does (runtime/shared_runtime.hpp).
#pragma once

namespace qn::runtime {

// What a scope runs. A user's callable may block for any time, and one entered by a worker
// that has just been called in shows that more such calls wait in the runtime's queue; a log
// record is the runtime's own and shows nothing of the kind.
enum class BlockingKind { Call, Record };

namespace detail {
inline thread_local int t_blocking_depth = 0;
// Set on the runtime's worker threads.
inline thread_local bool t_runtime_worker = false;
// Tells the runtime that a worker enters (true) or leaves (false) its outermost BlockingScope,
// so that another worker serves the runtime meanwhile (shared_runtime.cpp).
void worker_may_block(bool entering, BlockingKind kind) noexcept;
}  // namespace detail

class BlockingScope {
public:
    explicit BlockingScope(BlockingKind kind = BlockingKind::Call) noexcept {
        if (detail::t_blocking_depth++ == 0 && detail::t_runtime_worker) detail::worker_may_block(true, kind);
    }
    ~BlockingScope() {
        if (--detail::t_blocking_depth == 0 && detail::t_runtime_worker) {
            detail::worker_may_block(false, BlockingKind::Call);
        }
    }
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;
};

// False inside a BlockingScope on this thread.
inline bool completions_stay_on_this_thread() noexcept { return detail::t_blocking_depth == 0; }

}  // namespace qn::runtime
