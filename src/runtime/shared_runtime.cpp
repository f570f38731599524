#include "runtime/shared_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "runtime/exit_gate.hpp"

namespace qn::runtime {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::runtime";

// How long a standing-by worker lets the runtime go without answering a probe before it serves
// it, and how long it serves before it asks again.
constexpr std::chrono::milliseconds kHeldUp{100};

// Set once, when the runtime has been built; read without a lock afterwards.
std::atomic<asio::io_context*> g_runtime{nullptr};
std::atomic<std::size_t> g_worker_count{0};
// The io_context that worker threads run, from just before they start (for the exit gate).
std::atomic<asio::io_context*> g_workers_run{nullptr};
// Keeps the runtime's run() from returning when no operation is pending. Never released.
asio::executor_work_guard<asio::io_context::executor_type>* g_work_guard = nullptr;

// Guards the building of the runtime (g_runtime's transition from null). Leaked, like the
// runtime itself, so that it is usable during static destruction at process exit.
std::mutex& build_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The workers that stand by (every worker but the first) and what calls them in. Created once
// and never destroyed: standing-by workers use it while the process exits.
struct Standby {
    // Guards the counts and the probes' flags; never held while a handler runs or while logging.
    std::mutex mutex;
    std::condition_variable wanted;  // a worker began to block, or a probe ran
    std::size_t blocked = 0;         // workers inside a BlockingScope
    std::size_t joined = 0;          // standing-by workers serving the runtime now
};

Standby& standby() {
    static auto* s = new Standby;
    return *s;
}

// Runs `serve` (which runs handlers) inside the exit gate. A handler that throws is logged and
// the worker goes on; a forced unwind (the thread being ended by pthread_exit, as Python does to
// threads that want the interpreter lock after finalisation) passes through. Returns false when
// the io_context was stopped by someone other than the exit (nothing more to run). Once the
// process exits the gate stops the io_context: run() returns after the handler it is running,
// and the next pass parks this thread.
template <class Serve>
bool serve_in_gate(asio::io_context* ctx, Serve serve) {
    exit_gate::Pass pass;
    try {
        serve();
        if (ctx->stopped() && !exit_gate::closed()) return false;
    } catch (const std::exception& e) {
        QN_ERROR("runtime worker: a handler failed: {}", e.what());
    } catch (...) {
        if (qn::core::handling_forced_unwind()) throw;
        QN_ERROR("runtime worker: a handler failed with an unknown exception");
    }
    return true;
}

void name_this_worker(std::size_t index) {
    std::string name = "qn-runtime-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    detail::t_runtime_worker = true;
}

// The first worker: runs the io_context until the process exits.
void worker_main(asio::io_context* ctx, std::size_t index) {
    name_this_worker(index);
    while (serve_in_gate(ctx, [ctx] { ctx->run(); })) {
    }
}

// Whether the runtime ran a probe posted now within kHeldUp: false when every worker that
// serves it is held up in a handler (or too busy to reach the probe in time).
bool runtime_answers(asio::io_context* ctx, Standby& s) {
    auto ran = std::make_shared<bool>(false);  // guarded by s.mutex
    asio::post(*ctx, [ran, &s] {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            *ran = true;
        }
        s.wanted.notify_all();
    });
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.wanted.wait_for(lock, kHeldUp, [&] { return *ran; });
}

// A standing-by worker: waits until it is wanted, serves the runtime while it is, and waits
// again. It is wanted while more workers block (inside a BlockingScope) than standing-by workers
// serve, and while the runtime does not answer a probe in time (a handler holds its worker up
// without a BlockingScope, or the work outgrows one worker).
void standby_main(asio::io_context* ctx, std::size_t index) {
    name_this_worker(index);
    auto& s = standby();
    for (;;) {
        bool join = false;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            join = s.wanted.wait_for(lock, kHeldUp, [&] { return s.blocked > s.joined; });
            if (join) ++s.joined;
        }
        if (!join) {
            if (exit_gate::closed()) exit_gate::park();
            if (runtime_answers(ctx, s)) continue;
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.joined;
        }
        for (;;) {
            if (!serve_in_gate(ctx, [ctx] { ctx->run_for(kHeldUp); })) return;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.blocked >= s.joined) continue;  // still wanted for a blocked worker
            }
            if (runtime_answers(ctx, s)) break;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.joined;
    }
}

}  // namespace

namespace detail {

void worker_may_block(bool entering) noexcept {
    auto& s = standby();
    bool call_in = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (entering) {
            ++s.blocked;
            call_in = s.blocked > s.joined;
        } else {
            --s.blocked;
        }
    }
    if (call_in) s.wanted.notify_all();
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

asio::io_context& shared_runtime() {
    if (auto* ctx = g_runtime.load(std::memory_order_acquire)) return *ctx;

    std::lock_guard<std::mutex> lock(build_mutex());
    if (auto* ctx = g_runtime.load(std::memory_order_acquire)) return *ctx;

    std::optional<std::string_view> setting;
    if (const char* env = std::getenv(kWorkerThreadsEnv)) setting = env;
    auto count = worker_count_from_setting(setting);
    if (!count) {
        throw std::runtime_error("the asynchronous runtime cannot be built: " +
                                 count.error().message());
    }

    // Never deleted: see the file comment. The concurrency hint is the number of workers, not 1:
    // with 1, a worker that takes a handler while more wait (the reactor among them) wakes no
    // idle worker, so a standing-by worker that was called in (a callback waiting for the
    // interpreter lock holds the first one up) would find nothing to do. Work that a coroutine
    // makes for itself stays on its worker anyway (see asio_compat.hpp).
    auto ctx = std::make_unique<asio::io_context>(static_cast<int>(count.value()));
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

    std::size_t started = 0;
    std::string failure;
    for (std::size_t i = 0; i < count.value(); ++i) {
        try {
            std::thread(i == 0 ? worker_main : standby_main, ctx.get(), i).detach();
            ++started;
        } catch (const std::system_error& e) {
            failure = e.what();
            break;
        }
    }
    if (started == 0) {
        // No thread runs it and nothing refers to it yet: it is destroyed here.
        g_workers_run.store(nullptr, std::memory_order_release);
        throw std::runtime_error("the asynchronous runtime cannot be built: " + failure);
    }
    if (started < count.value()) {
        QN_WARN("asynchronous runtime: started {} of {} worker threads: {}", started,
                count.value(), failure);
    }
    g_work_guard = guard.release();
    g_worker_count.store(started, std::memory_order_relaxed);
    auto* runtime = ctx.release();
    g_runtime.store(runtime, std::memory_order_release);
    return *runtime;
}

std::size_t shared_runtime_worker_count() {
    shared_runtime();
    return g_worker_count.load(std::memory_order_relaxed);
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
                           if (qn::core::handling_forced_unwind()) throw;
                           QN_ERROR("background task {} failed with an unknown exception", what);
                       }
                   });
}

}  // namespace qn::runtime
