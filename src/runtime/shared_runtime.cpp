#include "runtime/shared_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/forced_unwind.hpp"
#include "core/log.hpp"
#include "runtime/exit_gate.hpp"

namespace qn::runtime {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::runtime";

using Clock = std::chrono::steady_clock;

// A probe that runs within kPrompt of being posted is prompt; after kPromptTicks prompt ticks in
// a row the watch lets one worker it called in go again.
constexpr std::chrono::milliseconds kPrompt{20};
constexpr int kPromptTicks = 2;
// The watch ticks every kTakeOver while workers keep entering Python, and goes back to ticking
// every kHeldUp after kFineTicks ticks without a shortage.
constexpr int kFineTicks = 2;
// A worker called in counts as just arrived for its first kFreshHandlers handlers (a step of a
// coroutine on a strand is two): a callable it enters there was queued right behind the one
// that holds up the worker it replaced, so more such calls are likely queued behind it.
constexpr std::uint64_t kFreshHandlers = 4;
// Least time between two Warns that every thread of the pool is held up, and between two Errors
// that a thread cannot be started (the watch tries again every tick while the runtime is short).
constexpr std::chrono::seconds kCeilingWarnEvery{1};
constexpr std::chrono::seconds kStartFailureEvery{1};

// Set once, when the runtime has been built; read without a lock afterwards.
std::atomic<asio::io_context*> g_runtime{nullptr};
std::atomic<std::size_t> g_worker_count{0};
// The io_context that worker threads run, from just before they start (for the exit gate).
std::atomic<asio::io_context*> g_workers_run{nullptr};
// Keeps the runtime's run() from returning when no operation is pending. Never released.
asio::executor_work_guard<asio::io_context::executor_type>* g_work_guard = nullptr;
std::atomic<void (*)()> g_worker_exit_hook{nullptr};

// Guards the building of the runtime (g_runtime's transition from null). Leaked, like the
// runtime itself, so that it is usable during static destruction at process exit.
std::mutex& build_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Handlers begun on this worker thread (by the handler hook), and the count up to which the
// worker counts as just called in (0: it was not called in).
thread_local std::uint64_t t_handlers_begun = 0;
thread_local std::uint64_t t_fresh_until = 0;

bool just_called_in() noexcept { return t_fresh_until != 0 && t_handlers_begun <= t_fresh_until; }

// --- the pool's own records -----------------------------------------------------------------------
// Records of the pool itself (every thread held up, a thread that cannot be started) are logged by
// a thread of their own, the record writer. The threads that manage the pool (the watch, a worker
// calling others in) never log themselves: a record goes into Python, where it may wait for the
// interpreter lock or for a slow logging handler, and what they manage would wait with them. The
// writer is started with the runtime and kept, asleep until a record comes (an idle runtime wakes
// it never): most such records say that threads are short, and a writer started only then would
// fail to start with the workers, leaving its records to wait for a worker that the shortage
// holds up.
struct Notices {
    std::mutex mutex;                // guards the members below; never held while logging
    std::condition_variable posted;  // a record was queued (for the writer)
    std::deque<std::pair<log::Level, std::string>> queue;
    bool writer_running = false;   // the writer thread exists
    bool writer_starting = false;  // someone is starting it
    bool worker_writes = false;    // no writer: a handler posted to the runtime writes the queue
};

Notices& notices() {
    static auto* n = new Notices;  // never destroyed: the writer may run while the process exits
    return *n;
}

// Takes the next queued record; false when none is left, after clearing `*writing` (when given)
// under the same lock, so that a record queued later finds nobody writing and finds a writer.
bool next_notice(Notices& n, std::pair<log::Level, std::string>& next, bool* writing = nullptr) {
    std::lock_guard<std::mutex> lock(n.mutex);
    if (n.queue.empty()) {
        if (writing) *writing = false;
        return false;
    }
    next = std::move(n.queue.front());
    n.queue.pop_front();
    return true;
}

void writer_main() {
    pthread_setname_np(pthread_self(), "qn-runtime-log");
    auto& n = notices();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(n.mutex);
            n.posted.wait(lock, [&n] { return !n.queue.empty(); });
        }
        exit_gate::Pass pass;  // parks this thread once the process exits
        std::pair<log::Level, std::string> next;
        while (next_notice(n, next)) QN_LOG_AT(next.first, kLogTarget, "{}", next.second);
    }
}

// Starts the writer, unless it runs or is being started. False when it cannot be started.
bool start_notice_writer() noexcept {
    auto& n = notices();
    {
        std::lock_guard<std::mutex> lock(n.mutex);
        if (n.writer_running || n.writer_starting) return true;
        n.writer_starting = true;
    }
    bool started = false;
    try {
        std::thread(writer_main).detach();
        started = true;
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(n.mutex);
    n.writer_starting = false;
    n.writer_running = started;
    return started;
}

// Without a writer (it could not be started): logs the queued records on a worker, as it would
// any record of its own.
void write_notices_on_worker() {
    auto& n = notices();
    std::pair<log::Level, std::string> next;
    while (next_notice(n, next, &n.worker_writes)) QN_LOG_AT(next.first, kLogTarget, "{}", next.second);
}

void post_notice(log::Level level, std::string text) noexcept {
    auto& n = notices();
    bool retry_writer = false;
    try {
        std::lock_guard<std::mutex> lock(n.mutex);
        n.queue.emplace_back(level, std::move(text));
        // Whoever writes or starts to write the queue takes this record along.
        retry_writer = !n.writer_running && !n.writer_starting && !n.worker_writes;
    } catch (const std::exception&) {
        return;  // out of memory: this record is lost
    }
    if (!retry_writer) {
        n.posted.notify_one();
        return;
    }
    // The writer could not be started with the runtime: once more, and failing that a worker.
    if (start_notice_writer()) {
        n.posted.notify_one();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(n.mutex);
        if (n.writer_running || n.writer_starting || std::exchange(n.worker_writes, true)) return;
    }
    try {
        if (auto* ctx = g_workers_run.load(std::memory_order_acquire)) {
            asio::post(*ctx, [] { write_notices_on_worker(); });
            return;
        }
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(n.mutex);
    n.worker_writes = false;  // the next record tries again, and takes these with it
}

// Thrown by a leave handler through io_context::run(): the worker that runs it stops serving.
// Asio lets an exception from a handler out of run() and leaves the io_context as it was.
struct LeaveRuntime {};

struct Probe;  // a handler the watch posts to see whether the runtime is served (below)

// The worker pool (see shared_runtime.hpp). Created once and never destroyed: its threads use it
// while the process exits.
struct Pool {
    // Guards every count below. Never held while a handler runs, while logging, or while a
    // thread is started.
    std::mutex mutex;
    std::condition_variable called;    // a thread standing by is called in (calls > 0)
    std::condition_variable watch_cv;  // the watch is armed, or a shortage began
    asio::io_context* ctx = nullptr;
    std::size_t keep = 1;                    // threads kept while nothing is held up
    std::size_t ceiling = kMaxPoolThreads;  // most threads at once
    std::size_t threads = 0;      // threads of the pool (including ones being started)
    std::size_t serving = 0;      // threads serving the runtime or called in to
    std::size_t blocked = 0;      // serving threads inside a BlockingScope
    std::size_t standing_by = 0;  // threads waiting to be called in
    std::size_t calls = 0;        // calls that no standing-by thread has taken yet
    std::size_t extra = 0;        // serving threads wanted beyond one, for a held-up runtime
    std::size_t next_index = 0;   // for thread names
    bool at_ceiling = false;      // a take-over found every thread held up (and said so)
    std::optional<Clock::time_point> ceiling_warned;  // when that was last said
    std::optional<Clock::time_point> start_failure_said;  // the last Error of a failed thread start
    // Since when fewer workers serve free of BlockingScopes than are wanted, because workers
    // entered Python: the watch calls one in when it lasts kTakeOver.
    std::optional<Clock::time_point> short_since;
    std::uint64_t shortages = 0;  // shortages begun
    bool watch_running = false;   // the watch thread exists (else shortages are met at once)
    bool watch_fine = false;      // the watch ticks every kTakeOver: no need to wake it
    std::shared_ptr<const Probe> last_probe;  // the watch's latest probe (for the counts)
};

Pool& pool() {
    static auto* p = new Pool;
    return *p;
}

// What a change of the pool's counts leaves to do once its mutex is released.
struct Actions {
    std::size_t wake = 0;         // standing-by threads to wake (their calls are counted)
    std::size_t start = 0;        // threads to start (counted), named from first_index on
    std::size_t first_index = 0;
    bool leave = false;           // a worker is no longer needed: post a leave handler
    bool warn_ceiling = false;
};

// Workers serving free of BlockingScopes. Under the mutex.
std::size_t free_workers(const Pool& p) { return p.serving - p.blocked; }
std::size_t wanted_workers(const Pool& p) { return 1 + p.extra; }

// How a call-in that finds every thread of the pool taken is told. Under the mutex.
enum class AtCeiling {
    Wait,  // nothing is said (yet): the workers may not have been held up for long
    Warn,  // every thread has been held up for kTakeOver or longer: a Warn says so
};

// Calls workers in until as many serve free of BlockingScopes as are wanted. Under the mutex.
void call_in(Pool& p, Actions& a, AtCeiling at_ceiling, Clock::time_point now) {
    while (free_workers(p) < wanted_workers(p)) {
        if (p.standing_by > p.calls) {
            ++p.calls;
            ++a.wake;
        } else if (p.threads < p.ceiling) {
            if (a.start == 0) a.first_index = p.next_index;
            ++p.next_index;
            ++p.threads;
            ++a.start;
        } else {
            if (at_ceiling == AtCeiling::Warn && !p.at_ceiling) {
                p.at_ceiling = true;
                a.warn_ceiling = !p.ceiling_warned || now - *p.ceiling_warned >= kCeilingWarnEvery;
                if (a.warn_ceiling) p.ceiling_warned = now;
            }
            return;
        }
        ++p.serving;
        p.at_ceiling = false;
    }
}

void worker_main(Pool* p, std::size_t index, bool serving);

void start_worker(Pool& p, std::size_t index) noexcept {
    std::string failure;
    try {
        std::thread(worker_main, &p, index, true).detach();
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    bool say = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        --p.threads;
        --p.serving;
        const auto now = Clock::now();
        say = !p.start_failure_said || now - *p.start_failure_said >= kStartFailureEvery;
        if (say) p.start_failure_said = now;
    }
    if (say) post_notice(log::Level::Error, "asynchronous runtime: a worker thread cannot be started: " + failure);
}

// Asks the runtime to let one worker go: the worker that runs the handler stops serving when
// more serve than are wanted by then.
void post_leave(Pool& p) noexcept {
    try {
        asio::post(*p.ctx, [&p] {
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                if (free_workers(p) <= wanted_workers(p)) return;
                --p.serving;
                ++p.standing_by;
            }
            throw LeaveRuntime{};
        });
    } catch (const std::exception&) {
        // Out of memory: the worker serves on, and the next change of the counts tries again.
    }
}

void carry_out(Pool& p, const Actions& a) noexcept {
    for (std::size_t i = 0; i < a.wake; ++i) p.called.notify_one();
    for (std::size_t i = 0; i < a.start; ++i) start_worker(p, a.first_index + i);
    if (a.warn_ceiling) {
        post_notice(log::Level::Warn,
                    fmt::format("asynchronous runtime: all {} worker threads have been held up for {} ms or "
                                "more (callbacks or log records that have not returned, or handlers that "
                                "block); other work waits until one is free",
                                p.ceiling, kTakeOver.count()));
    }
    if (a.leave) post_leave(p);
}

void name_this_worker(std::size_t index) {
    std::string name = "qn-runtime-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    detail::t_runtime_worker = true;
}

// Serves the runtime, handlers running inside the exit gate, until this worker is let go (true)
// or the io_context is stopped by someone other than the exit (false: nothing more to run). A
// handler that throws is logged and the worker goes on; a forced unwind (the thread being ended
// by pthread_exit) passes through. Once the process exits the gate stops the io_context: run()
// returns after the handler it is running, and the next pass parks this thread.
bool serve(Pool& p) {
    for (;;) {
        exit_gate::Pass pass;
        try {
            p.ctx->run();
            if (p.ctx->stopped() && !exit_gate::closed()) return false;
        } catch (const LeaveRuntime&) {
            return true;
        } catch (const std::exception& e) {
            QN_ERROR("runtime worker: a handler failed: {}", e.what());
        } catch (...) {
            if (core::handling_forced_unwind()) throw;
            QN_ERROR("runtime worker: a handler failed with an unknown exception");
        }
    }
}

// A worker thread ended by a forced unwind while serving (a handler called pthread_exit): the
// pool stops counting it and calls another worker in when the runtime is short of one.
void worker_ended_by_unwind(Pool& p) noexcept {
    Actions a;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // A scope it was in has ended with it (the scope's end counted that).
        --p.serving;
        --p.threads;
        call_in(p, a, AtCeiling::Wait, Clock::now());
    }
    detail::t_runtime_worker = false;
    carry_out(p, a);
    if (auto* hook = g_worker_exit_hook.load(std::memory_order_acquire)) hook();
}

// A thread of the pool: serves the runtime while it is wanted there, stands by otherwise, and
// ends after kIdleEnd standing by while the pool has more threads than it keeps.
void worker_main(Pool* p, std::size_t index, bool serving) {
    name_this_worker(index);
    // Started to serve: called in, unless it is the first worker of the runtime.
    if (serving && index != 0) t_fresh_until = kFreshHandlers;
    for (;;) {
        if (serving) {
            bool let_go = false;
            try {
                let_go = serve(*p);
            } catch (...) {
                // Only a forced unwind leaves serve(); it must go on (see core/forced_unwind.hpp).
                worker_ended_by_unwind(*p);
                throw;
            }
            if (!let_go) {
                std::lock_guard<std::mutex> lock(p->mutex);
                --p->serving;
                --p->threads;
                return;
            }
        }
        // Standing by: counted so by whoever let this thread go.
        std::unique_lock<std::mutex> lock(p->mutex);
        bool ends = false;
        for (;;) {
            if (p->threads <= p->keep) {
                p->called.wait(lock, [p] { return p->calls > 0; });
                break;
            }
            if (p->called.wait_for(lock, kIdleEnd, [p] { return p->calls > 0; })) break;
            if (p->threads > p->keep) {
                ends = true;
                break;
            }
        }
        --p->standing_by;
        if (ends) {
            --p->threads;
            lock.unlock();
            // What runs now is no worker's business any more (a call into Python must not count
            // as a blocked worker).
            detail::t_runtime_worker = false;
            if (auto* hook = g_worker_exit_hook.load(std::memory_order_acquire)) hook();
            return;
        }
        --p->calls;
        serving = true;
        t_fresh_until = t_handlers_begun + kFreshHandlers;
    }
}

// --- the watch -----------------------------------------------------------------------------------
// Handlers begun on runtime workers, counted by the handler hook (runtime/handler_hook.hpp).
std::atomic<std::uint64_t> g_handlers{0};
// False while the watch sleeps; the first handler that begins then wakes it.
std::atomic<bool> g_watch_armed{false};

// A probe posted to the runtime: whether it has run, and how long after it was posted.
struct Probe {
    Clock::time_point posted;
    Clock::duration late_after;  // not run by then: the runtime is held up
    std::atomic<bool> ran{false};
    std::atomic<Clock::duration::rep> took{0};
};

std::shared_ptr<Probe> post_probe(Pool& p, Clock::duration late_after) {
    auto probe = std::make_shared<Probe>();
    probe->posted = Clock::now();
    probe->late_after = late_after;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.last_probe = probe;
    }
    asio::post(*p.ctx, [probe] {
        probe->took.store((Clock::now() - probe->posted).count(), std::memory_order_relaxed);
        probe->ran.store(true, std::memory_order_release);
    });
    return probe;
}

// Watches while handlers run, until a tick finds the runtime quiet (no handler begun since the
// tick before but the probe, nothing held up, no worker entering Python of late); the watch then
// sleeps. It ticks every kHeldUp, and every kTakeOver while workers keep entering Python. What it
// watches:
//   - a shortage of free workers (the serving ones are in Python): when it has lasted kTakeOver,
//     or a probe has waited kTakeOver behind it, another worker is called in;
//   - the probe posted at a tick before (while workers enter Python, only when one is in it, so
//     that the probe wakes no idle worker): one that has waited kHeldUp (kTakeOver while workers
//     enter Python) with workers free means a held-up or overloaded runtime, and one more worker
//     is called in; kPromptTicks prompt probes in a row let one such worker go again.
void watch_while_busy(Pool& p) {
    std::uint64_t seen_handlers = g_handlers.load(std::memory_order_seq_cst);
    std::uint64_t seen_shortages = 0;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        seen_shortages = p.shortages;
    }
    int quiet_fine_ticks = 0;
    int prompt_ticks = 0;
    std::shared_ptr<Probe> probe = post_probe(p, kHeldUp);
    auto last_tick = probe->posted;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            auto wake_at = last_tick + (p.watch_fine ? kTakeOver : kHeldUp);
            if (p.short_since) wake_at = std::min(wake_at, *p.short_since + kTakeOver);
            // Woken early when a shortage begins while the watch ticks coarsely.
            p.watch_cv.wait_until(lock, wake_at);
        }
        exit_gate::Pass pass;  // parks this thread once the process exits
        const auto now = Clock::now();
        Actions a;
        bool tick = false;
        bool quiet = false;
        bool post_next = false;
        Clock::duration next_late_after = kHeldUp;
        std::uint64_t handlers = 0;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            // While workers keep entering Python the watch ticks every kTakeOver, so that they
            // need not wake it each time.
            if (p.shortages != seen_shortages || p.short_since) {
                seen_shortages = p.shortages;
                quiet_fine_ticks = 0;
                p.watch_fine = true;
            }
            tick = now - last_tick >= (p.watch_fine ? kTakeOver : kHeldUp);
            const bool probe_late = probe && !probe->ran.load(std::memory_order_acquire) &&
                                    now - probe->posted >= probe->late_after;
            if (p.short_since && free_workers(p) < wanted_workers(p)) {
                const bool lasted = now - *p.short_since >= kTakeOver;
                if (lasted || probe_late) {
                    call_in(p, a, lasted ? AtCeiling::Warn : AtCeiling::Wait, now);
                    if (free_workers(p) >= wanted_workers(p)) p.short_since.reset();
                }
            } else if (probe_late && tick) {
                // Held up without a scope, or more work than the serving workers get through:
                // one more worker, unless one called in earlier has yet to arrive.
                prompt_ticks = 0;
                if (free_workers(p) >= wanted_workers(p)) ++p.extra;
                call_in(p, a, AtCeiling::Warn, now);
            }
            if (tick) {
                handlers = g_handlers.load(std::memory_order_seq_cst);
                if (!p.short_since && p.watch_fine && ++quiet_fine_ticks >= kFineTicks) p.watch_fine = false;
                const bool answered = probe && probe->ran.load(std::memory_order_acquire);
                if (answered) {
                    const Clock::duration took(probe->took.load(std::memory_order_relaxed));
                    prompt_ticks = took <= kPrompt ? prompt_ticks + 1 : 0;
                    if (p.extra > 0 && prompt_ticks >= kPromptTicks) {
                        --p.extra;
                        prompt_ticks = 0;
                        a.leave = free_workers(p) > wanted_workers(p);
                    }
                    // Quiet only on the word of a probe (its own handler aside).
                    quiet = !p.watch_fine && p.extra == 0 && handlers - seen_handlers <= 1;
                }
                // While workers enter Python a probe goes out only while one is in it: it then
                // wakes no worker that waits for work.
                if (!probe || answered) post_next = !p.watch_fine || p.blocked > 0;
                if (p.watch_fine) next_late_after = kTakeOver;
            }
        }
        carry_out(p, a);
        if (!tick) continue;
        last_tick = now;
        seen_handlers = handlers;
        if (quiet) {
            g_watch_armed.store(false, std::memory_order_seq_cst);
            // A handler that began before the flag fell may not have woken the watch.
            if (g_handlers.load(std::memory_order_seq_cst) == handlers) return;
            g_watch_armed.store(true, std::memory_order_seq_cst);
        }
        if (post_next) {
            probe = post_probe(p, next_late_after);
        } else if (probe && probe->ran.load(std::memory_order_acquire)) {
            probe.reset();
        }
    }
}

void watch_main(Pool* p) {
    pthread_setname_np(pthread_self(), "qn-runtime-mon");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(p->mutex);
            // A shortage wakes the watch too: it need not wait for a handler to arm it.
            p->watch_cv.wait(lock, [p] { return g_watch_armed.load(std::memory_order_seq_cst) || p->short_since; });
        }
        watch_while_busy(*p);
    }
}

}  // namespace

namespace detail {

void worker_may_block(bool entering, BlockingKind kind) noexcept {
    auto& p = pool();
    Actions a;
    bool wake_watch = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (entering) {
            ++p.blocked;
            if (free_workers(p) < wanted_workers(p)) {
                const auto now = Clock::now();
                // With no watch nobody takes over later: at once. A worker just called in that
                // enters a callable shows a queue of them: the next worker is called in at once,
                // so that N such calls cost N thread starts, not N take-over times.
                if (!p.watch_running || (kind == BlockingKind::Call && just_called_in())) {
                    call_in(p, a, AtCeiling::Wait, now);
                }
                if (free_workers(p) < wanted_workers(p) && !p.short_since) {
                    p.short_since = now;
                    ++p.shortages;
                    wake_watch = !p.watch_fine;
                }
            }
        } else {
            --p.blocked;
            if (p.blocked == 0) {
                // Every worker is back: the next time the ceiling is reached is said at once.
                p.at_ceiling = false;
                p.ceiling_warned.reset();
            }
            if (free_workers(p) >= wanted_workers(p)) p.short_since.reset();
            a.leave = free_workers(p) > wanted_workers(p);
        }
    }
    if (wake_watch) p.watch_cv.notify_one();
    carry_out(p, a);
}

void worker_handler_begins() noexcept {
    ++t_handlers_begun;
    g_handlers.fetch_add(1, std::memory_order_seq_cst);
    if (g_watch_armed.load(std::memory_order_seq_cst)) return;
    if (g_watch_armed.exchange(true, std::memory_order_seq_cst)) return;
    auto& p = pool();
    { std::lock_guard<std::mutex> lock(p.mutex); }
    p.watch_cv.notify_one();
}

}  // namespace detail

Result<std::size_t> parse_worker_count(std::string_view text) {
    if (text.empty()) return Error("worker count setting is empty");
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        return Error("worker count setting is too large: \"" + std::string(text) + "\"");
    }
    if (ec != std::errc() || ptr != end) {
        return Error("worker count setting is not a positive integer: \"" + std::string(text) + "\"");
    }
    if (value == 0) return Error("worker count setting must be at least 1");
    if (value > kMaxWorkerThreads) {
        return Error("worker count setting is larger than " + std::to_string(kMaxWorkerThreads));
    }
    return value;
}

Result<std::size_t> worker_count_from_setting(std::optional<std::string_view> setting) {
    if (setting) return parse_worker_count(*setting);
    return kDefaultWorkerThreads;
}

namespace {

// Builds the runtime, under build_mutex; what is worth a Warn goes into `warnings`, to be logged
// once the mutex is released (a record may wait for the interpreter lock).
asio::io_context& build_runtime(std::vector<std::string>& warnings) {
    if (auto* ctx = g_runtime.load(std::memory_order_acquire)) return *ctx;

    std::optional<std::string_view> setting;
    if (const char* env = std::getenv(kWorkerThreadsEnv)) setting = env;
    auto count = worker_count_from_setting(setting);
    if (!count) {
        throw std::runtime_error("the asynchronous runtime cannot be built: " +
                                 count.error().message());
    }

    // Never deleted: see the file comment. The concurrency hint asks for a scheduler shared by
    // several threads, however many the pool keeps: it grows while workers are held up.
    auto ctx = std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_SAFE);
    auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        ctx->get_executor());

    // Before any worker starts, so that none runs while static objects are destroyed at exit.
    static const bool stop_at_exit = [] {
        exit_gate::on_close([] {
            if (auto* ctx = g_workers_run.load(std::memory_order_acquire)) ctx->stop();
        });
        return true;
    }();
    (void)stop_at_exit;
    g_workers_run.store(ctx.get(), std::memory_order_release);

    // The first thread serves; the others stand by. Counted before any starts.
    auto& p = pool();
    const std::size_t keep = count.value();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.ctx = ctx.get();
        p.keep = keep;
        p.ceiling = std::max(kMaxPoolThreads, keep);
        p.threads = keep;
        p.serving = 1;
        p.standing_by = keep - 1;
        p.next_index = keep;
    }
    std::size_t started = 0;
    std::string failure;
    for (std::size_t i = 0; i < keep; ++i) {
        try {
            std::thread(worker_main, &p, i, i == 0).detach();
            ++started;
        } catch (const std::system_error& e) {
            failure = e.what();
            break;
        }
    }
    if (started < keep) {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.threads = started;
        p.serving = started == 0 ? 0 : 1;
        p.standing_by = started == 0 ? 0 : started - 1;
    }
    if (started == 0) {
        // No thread runs it and nothing refers to it yet: it is destroyed here.
        g_workers_run.store(nullptr, std::memory_order_release);
        throw std::runtime_error("the asynchronous runtime cannot be built: " + failure);
    }
    if (started < keep) {
        warnings.push_back(
            fmt::format("asynchronous runtime: started {} of {} worker threads: {}", started, keep, failure));
    }
    try {
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            p.watch_running = true;
        }
        std::thread(watch_main, &p).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            p.watch_running = false;
        }
        warnings.push_back(
            fmt::format("asynchronous runtime: the watch thread cannot be started ({}): a handler that "
                        "blocks holds up the runtime until it returns",
                        e.what()));
    }
    // Failing that, the pool's first record tries again.
    start_notice_writer();
    g_work_guard = guard.release();
    g_worker_count.store(started, std::memory_order_relaxed);
    auto* runtime = ctx.release();
    g_runtime.store(runtime, std::memory_order_release);
    return *runtime;
}

}  // namespace

asio::io_context& shared_runtime() {
    if (auto* ctx = g_runtime.load(std::memory_order_acquire)) return *ctx;
    std::vector<std::string> warnings;
    asio::io_context* runtime = nullptr;
    {
        std::lock_guard<std::mutex> lock(build_mutex());
        runtime = &build_runtime(warnings);
    }
    for (const auto& warning : warnings) QN_WARN("{}", warning);
    return *runtime;
}

std::size_t shared_runtime_worker_count() {
    shared_runtime();
    return g_worker_count.load(std::memory_order_relaxed);
}

PoolCounts shared_runtime_pool_counts() {
    shared_runtime();
    auto& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto held_up_after = p.watch_fine ? kTakeOver : kHeldUp;
    if (p.last_probe && !p.last_probe->ran.load(std::memory_order_acquire)) {
        held_up_after =
            std::min(held_up_after, std::chrono::duration_cast<std::chrono::milliseconds>(p.last_probe->late_after));
    }
    return {p.threads, p.serving, p.blocked, p.extra, held_up_after};
}

void set_worker_exit_hook(void (*hook)()) noexcept {
    g_worker_exit_hook.store(hook, std::memory_order_release);
}

void spawn_detached(asio::awaitable<void> body, std::string_view what) {
    // Each task gets a strand of its own, so that cancellation emitted inside it (for example by
    // `a || b`) never races with the completion of its own operations.
    auto strand = asio::make_strand(shared_runtime());
    asio::co_spawn(strand, std::move(body),
                   [what = std::string(what)](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           QN_ERROR("background task {} failed: {}", what, e.what());
                       } catch (...) {
                           // Never a forced unwind: the C++ runtime gives no exception_ptr for
                           // one (core/forced_unwind.hpp).
                           QN_ERROR("background task {} failed with an unknown exception", what);
                       }
                   });
}

}  // namespace qn::runtime
