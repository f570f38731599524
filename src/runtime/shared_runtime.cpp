#include "runtime/shared_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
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

// One worker thread: runs the io_context until the process exits, inside the exit gate. A
// handler that throws is logged and the worker goes on; a forced unwind (the thread being ended
// by pthread_exit, as Python does to threads that want the interpreter lock after finalisation)
// passes through.
void worker_main(asio::io_context* ctx, std::size_t index) {
    std::string name = "qn-runtime-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        // Once the process exits the gate stops the io_context: run() returns after the handler
        // it is running, and the next pass parks this thread.
        exit_gate::Pass pass;
        try {
            ctx->run();
            if (!exit_gate::closed()) return;  // stopped by someone else: nothing more to run
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            QN_ERROR("runtime worker: a handler failed: {}", e.what());
        } catch (...) {
            QN_ERROR("runtime worker: a handler failed with an unknown exception");
        }
    }
}

}  // namespace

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

    // Never deleted: see the file comment.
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
            std::thread(worker_main, ctx.get(), i).detach();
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
                       } catch (abi::__forced_unwind&) {
                           throw;
                       } catch (const std::exception& e) {
                           QN_ERROR("background task {} failed: {}", what, e.what());
                       } catch (...) {
                           QN_ERROR("background task {} failed with an unknown exception", what);
                       }
                   });
}

}  // namespace qn::runtime
