#include "runtime/shared_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/forced_unwind.hpp"
#include "core/log.hpp"
#include "runtime/exit_gate.hpp"

namespace qn::runtime {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::runtime";

// A probe that runs within kPrompt of being posted is prompt; after kPromptTicks prompt ticks in
// a row the watch lets one worker it called in go again.
constexpr std::chrono::milliseconds kPrompt{20};
constexpr int kPromptTicks = 2;
// The watch ticks every kTakeOver while workers keep entering Python, and goes back to ticking
// every kHeldUp after kFineTicks ticks without a shortage.
constexpr int kFineTicks = 2;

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

// Thrown by a leave handler through io_context::run(): the worker that runs it stops serving.
// Asio lets an exception from a handler out of run() and leaves the io_context as it was.
struct LeaveRuntime {};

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
    bool at_ceiling = false;      // a call-in found every thread taken (warned once)
    // Since when fewer workers serve free of BlockingScopes than are wanted, because workers
    // entered Python: the watch calls one in when it lasts kTakeOver.
    std::optional<std::chrono::steady_clock::time_point> short_since;
    std::uint64_t shortages = 0;  // shortages begun
    bool watch_running = false;   // the watch thread exists (else shortages are met at once)
    bool watch_fine = false;      // the watch ticks every kTakeOver: no need to wake it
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

// Calls workers in until as many serve free of BlockingScopes as are wanted. Under the mutex.
void call_in(Pool& p, Actions& a) {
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
            a.warn_ceiling = !p.at_ceiling;
            p.at_ceiling = true;
            return;
        }
        ++p.serving;
    }
    p.at_ceiling = false;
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
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        --p.threads;
        --p.serving;
    }
    QN_ERROR("asynchronous runtime: a worker thread cannot be started: {}", failure);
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
        QN_WARN("asynchronous runtime: all {} worker threads are held up (callbacks that have not "
                "returned, or handlers that block); other work waits until one is free",
                p.ceiling);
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
// by pthread_exit, as Python does to threads that want the interpreter lock after finalisation)
// passes through. Once the process exits the gate stops the io_context: run() returns after the
// handler it is running, and the next pass parks this thread.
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

// A thread of the pool: serves the runtime while it is wanted there, stands by otherwise, and
// ends after kIdleEnd standing by while the pool has more threads than it keeps.
void worker_main(Pool* p, std::size_t index, bool serving) {
    name_this_worker(index);
    for (;;) {
        if (serving && !serve(*p)) {
            std::lock_guard<std::mutex> lock(p->mutex);
            --p->serving;
            --p->threads;
            return;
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
    }
}

// --- the watch -----------------------------------------------------------------------------------
// Handlers begun on runtime workers, counted by the handler hook (runtime/handler_hook.hpp).
std::atomic<std::uint64_t> g_handlers{0};
// False while the watch sleeps; the first handler that begins then wakes it.
std::atomic<bool> g_watch_armed{false};

using Clock = std::chrono::steady_clock;

// A probe posted to the runtime: whether it has run, and how long after it was posted.
struct Probe {
    Clock::time_point posted;
    std::atomic<bool> ran{false};
    std::atomic<Clock::duration::rep> took{0};
};

std::shared_ptr<Probe> post_probe(Pool& p) {
    auto probe = std::make_shared<Probe>();
    probe->posted = Clock::now();
    asio::post(*p.ctx, [probe] {
        probe->took.store((Clock::now() - probe->posted).count(), std::memory_order_relaxed);
        probe->ran.store(true, std::memory_order_release);
    });
    return probe;
}

// Watches while handlers run, until a check of the probe finds the runtime quiet (no handler
// begun since the check before but the probe, nothing held up, no worker entering Python of
// late); the watch then sleeps. Two things are watched:
//   - a shortage of free workers (the serving ones are in Python): kTakeOver after it began,
//     another worker is called in;
//   - every kHeldUp, the probe posted at the check before: one that has not run means a held-up
//     or overloaded runtime, and one more worker is called in; kPromptTicks prompt ones in a row
//     let one such worker go again.
void watch_while_busy(Pool& p) {
    std::uint64_t seen_handlers = g_handlers.load(std::memory_order_seq_cst);
    std::uint64_t seen_shortages = 0;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        seen_shortages = p.shortages;
    }
    int quiet_fine_ticks = 0;
    int prompt_ticks = 0;
    auto probe = post_probe(p);
    auto next_check = probe->posted + kHeldUp;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            auto wake_at = next_check;
            if (p.watch_fine) wake_at = std::min(wake_at, Clock::now() + kTakeOver);
            if (p.short_since) wake_at = std::min(wake_at, *p.short_since + kTakeOver);
            // Woken early when a shortage begins while the watch ticks coarsely.
            p.watch_cv.wait_until(lock, wake_at);
        }
        exit_gate::Pass pass;  // parks this thread once the process exits
        const auto now = Clock::now();
        const bool check = now >= next_check;
        const std::uint64_t handlers = check ? g_handlers.load(std::memory_order_seq_cst) : 0;
        Actions a;
        bool quiet = false;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            if (p.short_since && now - *p.short_since >= kTakeOver) {
                call_in(p, a);
                if (free_workers(p) >= wanted_workers(p)) p.short_since.reset();
            }
            // While workers keep entering Python the watch ticks every kTakeOver, so that they
            // need not wake it each time.
            if (p.shortages != seen_shortages || p.short_since) {
                seen_shortages = p.shortages;
                quiet_fine_ticks = 0;
                p.watch_fine = true;
            } else if (p.watch_fine && ++quiet_fine_ticks >= kFineTicks) {
                p.watch_fine = false;
            }
            if (check) {
                if (!probe->ran.load(std::memory_order_acquire)) {
                    // Held up, or more work than the serving workers get through: one more
                    // worker, unless one called in earlier has yet to arrive.
                    prompt_ticks = 0;
                    if (free_workers(p) >= wanted_workers(p)) ++p.extra;
                    call_in(p, a);
                } else {
                    const Clock::duration took(probe->took.load(std::memory_order_relaxed));
                    prompt_ticks = took <= kPrompt ? prompt_ticks + 1 : 0;
                    if (p.extra > 0 && prompt_ticks >= kPromptTicks) {
                        --p.extra;
                        prompt_ticks = 0;
                        a.leave = free_workers(p) > wanted_workers(p);
                    }
                    // The probe's own handler aside.
                    quiet = p.extra == 0 && !p.watch_fine && handlers - seen_handlers <= 1;
                }
            }
        }
        carry_out(p, a);
        if (!check) continue;
        seen_handlers = handlers;
        if (quiet) {
            g_watch_armed.store(false, std::memory_order_seq_cst);
            // A handler that began before the flag fell may not have woken the watch.
            if (g_handlers.load(std::memory_order_seq_cst) == handlers) return;
            g_watch_armed.store(true, std::memory_order_seq_cst);
        }
        if (probe->ran.load(std::memory_order_acquire)) probe = post_probe(p);
        next_check = now + kHeldUp;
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

void worker_may_block(bool entering) noexcept {
    auto& p = pool();
    Actions a;
    bool wake_watch = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (entering) {
            ++p.blocked;
            if (free_workers(p) < wanted_workers(p)) {
                if (!p.watch_running) {
                    call_in(p, a);  // nobody to take over later: at once
                } else if (!p.short_since) {
                    p.short_since = Clock::now();
                    ++p.shortages;
                    wake_watch = !p.watch_fine;
                }
            }
        } else {
            --p.blocked;
            if (free_workers(p) >= wanted_workers(p)) p.short_since.reset();
            a.leave = free_workers(p) > wanted_workers(p);
        }
    }
    if (wake_watch) p.watch_cv.notify_one();
    carry_out(p, a);
}

void worker_handler_begins() noexcept {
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
    return {p.threads, p.serving, p.blocked, p.extra};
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
                           if (core::handling_forced_unwind()) throw;
                           QN_ERROR("background task {} failed with an unknown exception", what);
                       }
                   });
}

}  // namespace qn::runtime
