// Helpers shared by the runtime primitive tests: run a coroutine on the shared runtime and wait
// for it with a deadline, short sleeps, and polling for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "runtime/cancellable_task.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::runtime::test {

using namespace std::chrono_literals;

// How long a test waits for something that must happen: far longer than it can take on a loaded
// machine under a sanitizer. Waits end as soon as it happens; only checks that something does
// NOT happen use short fixed windows.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// A wait that only a cancellation can end within any test's run.
inline constexpr std::chrono::minutes kForever{10};

// Runs `body` on the shared runtime and waits (on the test thread) for its outcome. A body that
// does not finish within `deadline` is a test failure that names the call awaited; it is then
// cancelled. A body that does not end when cancelled either ends the test process: it cannot be
// left running on the runtime while the test's objects go away.
template <class T>
TaskOutcome<T> run_blocking(asio::awaitable<T> body, std::chrono::milliseconds deadline = kPatience,
                            std::source_location awaited = std::source_location::current()) {
    std::promise<TaskOutcome<T>> promise;
    auto future = promise.get_future();
    auto task = spawn_cancellable(std::move(body), [p = std::move(promise)](TaskOutcome<T> o) mutable {
        p.set_value(std::move(o));
    });
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE_AT(awaited.file_name(), static_cast<int>(awaited.line()))
            << "the body run here did not finish within " << deadline.count() << " ms; cancelling it";
        task.cancel();
        if (future.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE_AT(awaited.file_name(), static_cast<int>(awaited.line())) << "nor did it end when cancelled";
            std::_Exit(1);
        }
    }
    return future.get();
}

// The value of an outcome; a failure (with the exception text) when the body did not return one.
template <class V>
V value_of(std::variant<V, std::exception_ptr, Cancelled> outcome) {
    if (auto* e = std::get_if<std::exception_ptr>(&outcome)) {
        try {
            std::rethrow_exception(*e);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "body failed: " << ex.what();
        } catch (...) {
            ADD_FAILURE() << "body failed with an unknown exception";
        }
        return V{};
    }
    if (std::holds_alternative<Cancelled>(outcome)) {
        ADD_FAILURE() << "body was cancelled";
        return V{};
    }
    return std::get<0>(std::move(outcome));
}

// Suspends the calling coroutine for `d` on a timer (cancellable like every timer wait).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Gives other handlers a turn without waiting for anything.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Polls `condition` until it holds or the deadline passes; returns its last value.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = kPatience) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// True when the exception is asio's operation_aborted.
inline bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Ids in the order the bodies under test recorded them, from any thread.
struct OrderLog {
    std::mutex m;
    std::vector<int> order;
    void add(int id) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(id);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> lock(m);
        return order;
    }
};

}  // namespace qn::runtime::test
