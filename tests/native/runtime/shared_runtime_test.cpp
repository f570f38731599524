#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "runtime/cancellable_task.hpp"
#include "runtime/shared_runtime.hpp"
#include "test_support.hpp"

using namespace qn::runtime;
using namespace qn::runtime::test;

namespace {

// Records the runtime's log lines (installed once per process, so a test looks only at the lines
// that came after it began: an earlier test's records may still arrive). It can also hold a
// record up, as a slow logging handler would.
class CapturingSink : public qn::log::Sink {
public:
    bool enabled(qn::log::Level, std::string_view) const override { return true; }
    void log(const qn::log::Record& r) override {
        std::optional<std::shared_future<void>> hold;
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(r.message);
            if (held_ && r.message == held_->first) {
                hold = held_->second;
                held_.reset();
                holding_.set_value();
            }
        }
        if (hold) hold->wait_for(kPatience);
    }
    // The number of lines so far: where a test's own lines begin.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    // How many lines from `start` on are `line`.
    std::size_t count(std::size_t start, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end(), line));
    }
    bool contains(std::size_t start, const std::string& line) { return count(start, line) > 0; }
    // How many lines from `start` on begin with `prefix`.
    std::size_t count_beginning(std::size_t start, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end(),
                                                      [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Holds the next record that is `line` until `release` is ready; the future it returns is
    // ready once that record is being held.
    std::future<void> hold_next(std::string line, std::shared_future<void> release) {
        std::lock_guard<std::mutex> lock(mutex);
        holding_ = std::promise<void>();
        held_.emplace(std::move(line), std::move(release));
        return holding_.get_future();
    }
    std::mutex mutex;
    std::vector<std::string> lines;

private:
    std::optional<std::pair<std::string, std::shared_future<void>>> held_;
    std::promise<void> holding_;
};

CapturingSink& sink() {
    static CapturingSink* s = [] {
        auto owned = std::make_unique<CapturingSink>();
        auto* raw = owned.get();
        EXPECT_TRUE(qn::log::install_sink(std::move(owned)));
        qn::log::set_max_level(qn::log::LevelFilter::Trace);
        return raw;
    }();
    return *s;
}

// Sets a flag when destroyed: shows that a coroutine frame was unwound.
struct Probe {
    std::atomic<bool>* destroyed;
    ~Probe() { destroyed->store(true); }
};

}  // namespace

TEST(SharedRuntime, OneInstanceForConcurrentFirstCalls) {
    std::vector<asio::io_context*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &shared_runtime(); });
    }
    for (auto& t : threads) t.join();
    for (auto* ctx : seen) EXPECT_EQ(ctx, seen[0]);
    EXPECT_EQ(&shared_runtime(), seen[0]);
    EXPECT_FALSE(seen[0]->stopped());
}

TEST(SharedRuntime, WorkerCountFollowsSettingOrDefault) {
    auto expected = worker_count_from_setting(
        std::getenv(kWorkerThreadsEnv) ? std::optional<std::string_view>(std::getenv(kWorkerThreadsEnv))
                                       : std::nullopt);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(shared_runtime_worker_count(), expected.value());
    if (!std::getenv(kWorkerThreadsEnv)) {
        EXPECT_EQ(shared_runtime_worker_count(), kDefaultWorkerThreads);
    }
}

TEST(SharedRuntime, ParseWorkerCount) {
    struct Case { std::string text; std::size_t value; };  // value 0: rejected
    const Case cases[] = {
        {"1", 1}, {"4", 4}, {"1024", 1024}, {"0", 0}, {"1025", 0}, {"-1", 0}, {"+2", 0},
        {"", 0}, {" 3", 0}, {"3 ", 0}, {"3x", 0}, {"abc", 0}, {"2.5", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_worker_count(c.text);
        if (c.value == 0) {
            EXPECT_FALSE(r.ok()) << '"' << c.text << '"';
            if (!r.ok()) {
                EXPECT_FALSE(r.error().message().empty());
            }
        } else {
            ASSERT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error().message();
            EXPECT_EQ(r.value(), c.value);
        }
    }
    auto dflt = worker_count_from_setting(std::nullopt);
    ASSERT_TRUE(dflt.ok());
    EXPECT_EQ(dflt.value(), 2u);
}

// An invalid worker count setting makes the build fail with an exception (in a fresh process,
// where the runtime does not exist yet); the process goes on.
TEST(SharedRuntime, InvalidSettingFailsTheBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv(kWorkerThreadsEnv, "zero", 1);
            int code = 1;
            try {
                shared_runtime();
            } catch (const std::runtime_error& e) {
                const std::string text = e.what();
                code = text.rfind("the asynchronous runtime cannot be built: ", 0) == 0 &&
                               text.find("\"zero\"") != std::string::npos
                           ? 3
                           : 2;
            }
            std::fflush(nullptr);
            std::_Exit(code);
        },
        testing::ExitedWithCode(3), "");
}

TEST(SharedRuntime, BodiesRunOnWorkerThreads) {
    const auto test_thread = std::this_thread::get_id();
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<std::thread> threads;
    // Several bodies that each block their worker until a second worker has run one of them:
    // with a single worker they would wait in vain, however long the machine takes.
    auto body = [&]() -> asio::awaitable<int> {
        {
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        }
        eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return ids.size() >= 2;
        });
        co_return 1;
    };
    std::vector<std::future<int>> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(std::async(std::launch::async, [&] { return value_of(run_blocking(body())); }));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), 1);
    EXPECT_EQ(ids.count(test_thread), 0u);
    EXPECT_GE(ids.size(), 2u);
}

// An operation that a coroutine awaits and that completes at once (a write the kernel takes
// whole) resumes the coroutine on the worker that started it, once that worker's handler has
// returned: no other worker is woken to resume it meanwhile. The coroutine here starts inline in
// a longer handler (co_spawn dispatches to the io_context, and this is one of its threads), so
// the handler is still busy when the write completes.
TEST(SharedRuntime, AnAwaitedOperationThatCompletesAtOnceResumesOnTheWorkerThatStartedIt) {
    if (shared_runtime_worker_count() < 2) GTEST_SKIP() << "needs two workers";
    // A worker called in by an earlier test (one that held a worker up) serves for a while: the
    // end of its turn would hand the resumption to another worker.
    std::this_thread::sleep_for(300ms);
    struct Seen {
        std::thread::id starter;
        std::thread::id resumer;
        bool after_handler_returned;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto seen = std::make_shared<std::promise<Seen>>();
        auto handler_returned = std::make_shared<std::atomic<bool>>(false);
        asio::post(shared_runtime(), [seen, handler_returned] {
            auto& ctx = shared_runtime();
            auto pair = std::make_shared<std::pair<asio::local::stream_protocol::socket,
                                                   asio::local::stream_protocol::socket>>(ctx, ctx);
            asio::local::connect_pair(pair->first, pair->second);
            const auto starter = std::this_thread::get_id();
            asio::co_spawn(
                ctx.get_executor(),
                [pair, seen, starter, handler_returned]() -> asio::awaitable<void> {
                    const char byte = 'x';
                    co_await asio::async_write(pair->first, asio::buffer(&byte, 1), asio::use_awaitable);
                    seen->set_value({starter, std::this_thread::get_id(), handler_returned->load()});
                },
                asio::detached);
            // Long enough for an idle worker to have resumed the coroutine, had it been woken.
            std::this_thread::sleep_for(50ms);
            handler_returned->store(true);
        });
        auto f = seen->get_future();
        ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "the coroutine never resumed after its write";
        const Seen s = f.get();
        EXPECT_EQ(s.resumer, s.starter);
        EXPECT_TRUE(s.after_handler_returned);
    }
}

// Inside a BlockingScope (a worker calling into Python) that rule is off: a callback that starts
// an SDK body (which runs at once, on the callback's thread) and then waits for its outcome
// would otherwise wait for ever, its body's next step queued behind it on the same worker.
TEST(SharedRuntime, ACoroutineStartedInABlockingScopeResumesOnAnotherWorkerWhileTheScopeWaits) {
    if (shared_runtime_worker_count() < 2) GTEST_SKIP() << "needs two workers";
    auto resumed = std::make_shared<std::promise<std::thread::id>>();
    auto outcome = std::make_shared<std::promise<std::pair<std::thread::id, bool>>>();
    asio::post(shared_runtime(), [resumed, outcome] {
        auto& ctx = shared_runtime();
        auto pair = std::make_shared<std::pair<asio::local::stream_protocol::socket,
                                               asio::local::stream_protocol::socket>>(ctx, ctx);
        asio::local::connect_pair(pair->first, pair->second);
        BlockingScope may_block;
        asio::co_spawn(
            ctx.get_executor(),
            [pair, resumed]() -> asio::awaitable<void> {
                const char byte = 'x';
                co_await asio::async_write(pair->first, asio::buffer(&byte, 1), asio::use_awaitable);
                resumed->set_value(std::this_thread::get_id());
            },
            asio::detached);
        // The scope waits for the coroutine, as a callback waiting for the body it started.
        auto f = resumed->get_future();
        const bool in_time = f.wait_for(5s) == std::future_status::ready;
        outcome->set_value({in_time ? f.get() : std::thread::id(), in_time});
    });
    auto f = outcome->get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "the handler holding the scope never ended";
    const auto [resumer, in_time] = f.get();
    EXPECT_TRUE(in_time) << "the coroutine did not resume while the scope that started it waited";
    EXPECT_NE(resumer, std::thread::id());
}

// While a worker is held up in a handler for long (a callback into Python waiting for the
// interpreter lock, a slow user callback), another worker keeps serving the reactor: a second
// connection's bytes are read at once, not when the held-up handler returns (a serial device
// would meanwhile overflow its kernel buffer). Here the held-up handler is itself the completion
// of a read, so the worker that ran the reactor is the one that is held up.
TEST(SharedRuntime, OtherConnectionsAreReadWhileAWorkerIsHeldUpInAReadCompletion) {
    if (shared_runtime_worker_count() < 2) GTEST_SKIP() << "needs two workers";
    using Socket = asio::local::stream_protocol::socket;
    auto& ctx = shared_runtime();
    struct Shared {
        explicit Shared(asio::io_context& ctx) : slow_in(ctx), slow_out(ctx), other_in(ctx), other_out(ctx) {}
        Socket slow_in, slow_out, other_in, other_out;
        char slow_byte = 0, other_byte = 0;
        std::promise<void> release, holding, other_read;
    };
    auto shared = std::make_shared<Shared>(ctx);
    asio::local::connect_pair(shared->slow_in, shared->slow_out);
    asio::local::connect_pair(shared->other_in, shared->other_out);
    auto released = shared->release.get_future().share();
    // Whatever happens below, the held-up handler is let go before the test ends.
    struct Release {
        std::shared_ptr<Shared> shared;
        bool done = false;
        void operator()() {
            if (!done) shared->release.set_value();
            done = true;
        }
        ~Release() { (*this)(); }
    } release{shared};
    shared->slow_in.async_read_some(asio::buffer(&shared->slow_byte, 1), [shared, released](std::error_code, std::size_t) {
        shared->holding.set_value();
        released.wait_for(kPatience);  // held up until the test lets it go
    });
    shared->other_in.async_read_some(asio::buffer(&shared->other_byte, 1), [shared](std::error_code, std::size_t) {
        shared->other_read.set_value();
    });
    auto holding = shared->holding.get_future();
    auto other_read = shared->other_read.get_future();
    // Both reads wait in the reactor before either byte is sent.
    std::this_thread::sleep_for(20ms);
    asio::write(shared->slow_out, asio::buffer("s", 1));
    ASSERT_EQ(holding.wait_for(kPatience), std::future_status::ready) << "the first read never completed";
    asio::write(shared->other_out, asio::buffer("o", 1));
    const bool served = other_read.wait_for(2s) == std::future_status::ready;
    release();
    EXPECT_TRUE(served) << "the second connection was not read while a worker was held up in a read completion";
    ASSERT_EQ(other_read.wait_for(kPatience), std::future_status::ready) << "the second read never completed";
    EXPECT_EQ(shared->other_byte, 'o');
}

// While no worker is held up, one worker serves the runtime: two coroutines that play ping-pong
// over a socket pair, each read waiting in the reactor for the other's write, run on one thread,
// so no step wakes another thread. (A standing-by worker that was called in serves for a while
// before it goes back, for example after a test that held a worker up, and it may join in when
// the machine is too busy for the runtime to answer its probe in time: two attempts of three,
// each a few guard times after the last, must see a single thread. With both workers serving,
// the ends' steps spread over both in nearly every attempt.)
TEST(SharedRuntime, WhileNoWorkerIsHeldUpOneWorkerServesTheRuntime) {
    using Socket = asio::local::stream_protocol::socket;
    struct Seen {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        void add() {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
    };
    int single_threaded = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::this_thread::sleep_for(300ms);
        auto& ctx = shared_runtime();
        auto a = std::make_shared<Socket>(ctx), b = std::make_shared<Socket>(ctx);
        asio::local::connect_pair(*a, *b);
        auto seen = std::make_shared<Seen>();
        constexpr int kRounds = 100;
        std::promise<TaskOutcome<void>> echoed;
        spawn_cancellable(
            [](std::shared_ptr<Socket> b, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    char byte = 0;
                    co_await asio::async_read(*b, asio::buffer(&byte, 1), asio::use_awaitable);
                    seen->add();
                    co_await asio::async_write(*b, asio::buffer(&byte, 1), asio::use_awaitable);
                }
            }(b, seen),
            [&echoed](TaskOutcome<void> o) { echoed.set_value(std::move(o)); });
        auto played = run_blocking([](std::shared_ptr<Socket> a, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                char out = static_cast<char>(i), in = 0;
                co_await asio::async_write(*a, asio::buffer(&out, 1), asio::use_awaitable);
                co_await asio::async_read(*a, asio::buffer(&in, 1), asio::use_awaitable);
                seen->add();
            }
        }(a, seen));
        EXPECT_EQ(played.index(), 0u);
        auto echo_done = echoed.get_future();
        ASSERT_EQ(echo_done.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(echo_done.get().index(), 0u);
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (seen->threads.size() == 1) ++single_threaded;
    }
    EXPECT_GE(single_threaded, 2) << "the two ends' steps ran on more than one worker in most attempts";
}

// A body started with spawn_cancellable_here takes its first step on the calling thread, holding
// its strand (a handler posted to the strand meanwhile waits for the step to end), and goes on on
// the runtime; a body that ends in its first step reports its outcome there too. The start does
// not carry over to other bodies that the first step starts.
TEST(CancellableTask, ABodyStartedHereTakesItsFirstStepOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    struct Seen {
        std::thread::id first_step, nested_body, after_suspension;
        bool posted_ran_during_first_step = true;
        bool posted_ran_later = false;
    };
    auto seen = std::make_shared<Seen>();
    auto nested_started = std::make_shared<std::promise<std::thread::id>>();
    std::promise<TaskOutcome<void>> done;
    auto done_future = done.get_future();
    spawn_cancellable_here(
        shared_runtime(),
        [](std::shared_ptr<Seen> seen, std::shared_ptr<std::promise<std::thread::id>> nested) -> asio::awaitable<void> {
            seen->first_step = std::this_thread::get_id();
            auto ran = std::make_shared<std::atomic<bool>>(false);
            // (Not co_await inside the call's arguments: g++ 12 destroys such temporaries twice.)
            const auto executor = co_await asio::this_coro::executor;
            asio::post(executor, [ran] { ran->store(true); });
            spawn_cancellable(
                [](std::shared_ptr<std::promise<std::thread::id>> nested) -> asio::awaitable<void> {
                    nested->set_value(std::this_thread::get_id());
                    co_return;
                }(nested),
                [](TaskOutcome<void>) {});
            std::this_thread::sleep_for(30ms);  // a worker would have run the posted handler by now
            seen->posted_ran_during_first_step = ran->load();
            co_await sleep_for(1ms);
            seen->after_suspension = std::this_thread::get_id();
            seen->posted_ran_later = ran->load();
        }(seen, nested_started),
        [&done](TaskOutcome<void> o) { done.set_value(std::move(o)); },
        [](const auto& strand) { return strand; });
    // The first step has run by the time the spawn returns.
    EXPECT_EQ(seen->first_step, caller);
    EXPECT_FALSE(seen->posted_ran_during_first_step);
    auto nested = nested_started->get_future();
    ASSERT_EQ(nested.wait_for(kPatience), std::future_status::ready);
    EXPECT_NE(nested.get(), caller);
    ASSERT_EQ(done_future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(done_future.get().index(), 0u);
    EXPECT_NE(seen->after_suspension, caller);
    EXPECT_TRUE(seen->posted_ran_later);

    // Ended in its first step: the outcome is reported on the calling thread, before the spawn
    // returns; a later plain spawn starts on the runtime as before.
    std::optional<std::pair<std::thread::id, int>> reported;
    spawn_cancellable_here(
        shared_runtime(), []() -> asio::awaitable<int> { co_return 7; }(),
        [&reported](TaskOutcome<int> o) { reported.emplace(std::this_thread::get_id(), std::get<0>(o)); },
        [](const auto& strand) { return strand; });
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->first, caller);
    EXPECT_EQ(reported->second, 7);
    EXPECT_NE(value_of(run_blocking([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }())),
              caller);
}

TEST(SharedRuntime, DetachedTaskRunsAndItsFailureIsLogged) {
    auto& s = sink();
    const std::size_t start = s.size();
    std::promise<void> ran;
    spawn_detached(
        [](std::promise<void>* ran) -> asio::awaitable<void> {
            co_await yield();
            ran->set_value();
            throw std::runtime_error("boom");
        }(&ran),
        "test-task");
    ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return s.contains(start, "background task test-task failed: boom"); }));
}

TEST(CancellableTask, DeliversValueOrException) {
    EXPECT_EQ(value_of(run_blocking([]() -> asio::awaitable<int> {
                  co_await sleep_for(1ms);
                  co_return 42;
              }())),
              42);

    auto failed = run_blocking([]() -> asio::awaitable<std::string> {
        co_await yield();
        throw std::logic_error("bad body");
    }());
    ASSERT_EQ(failed.index(), 1u);
    try {
        std::rethrow_exception(std::get<1>(failed));
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "bad body");
    }

    auto unit = run_blocking([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(unit.index(), 0u);
}

TEST(CancellableTask, CancelledBodyStopsAtItsWaitAndRunsDestructors) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_before_done{false};
    std::promise<TaskOutcome<int>> done;
    auto body = [](std::atomic<bool>* waiting, std::atomic<bool>* destroyed) -> asio::awaitable<int> {
        Probe probe{destroyed};
        waiting->store(true);
        co_await sleep_for(kForever);
        co_return 1;
    };
    auto start = std::chrono::steady_clock::now();
    auto task = spawn_cancellable(body(&waiting, &destroyed), [&](TaskOutcome<int> o) {
        destroyed_before_done = destroyed.load();
        done.set_value(std::move(o));
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    task.cancel();
    task.cancel();  // idempotent
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(f.get()));
    EXPECT_TRUE(destroyed_before_done.load());
    EXPECT_TRUE(task.cancel_requested());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

TEST(CancellableTask, BusyBodyStopsAtItsNextSuspension) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> after_suspension{false};
    std::promise<TaskOutcome<void>> done;
    auto task = spawn_cancellable(
        [](std::atomic<bool>* started, std::atomic<bool>* release,
           std::atomic<bool>* after) -> asio::awaitable<void> {
            started->store(true);
            while (!release->load()) std::this_thread::sleep_for(1ms);  // not suspended
            // Long enough that only the cancellation can end it, however late the signal
            // reaches the task on a loaded machine.
            co_await sleep_for(30s);
            after->store(true);
        }(&started, &release, &after_suspension),
        [&](TaskOutcome<void> o) { done.set_value(std::move(o)); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    task.cancel();
    std::this_thread::sleep_for(10ms);
    release = true;
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(f.get()));
    EXPECT_FALSE(after_suspension.load());
}

TEST(CancellableTask, CancelBeforeStartKeepsBodyFromRunning) {
    asio::io_context ctx;  // not running yet
    std::atomic<bool> ran{false};
    std::optional<TaskOutcome<int>> outcome;
    auto task = spawn_cancellable(
        ctx,
        [](std::atomic<bool>* ran) -> asio::awaitable<int> {
            ran->store(true);
            co_return 3;
        }(&ran),
        [&](TaskOutcome<int> o) { outcome.emplace(std::move(o)); });
    task.cancel();
    ctx.run();
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*outcome));
}

TEST(CancellableTask, LateCancelKeepsTheValue) {
    asio::io_context ctx;
    std::optional<TaskOutcome<int>> outcome;
    auto task = spawn_cancellable(ctx, []() -> asio::awaitable<int> { co_return 7; }(),
                                  [&](TaskOutcome<int> o) { outcome.emplace(std::move(o)); });
    ctx.run();
    task.cancel();  // after the end: nothing happens
    ctx.restart();
    ctx.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->index(), 0u);
    EXPECT_EQ(std::get<0>(*outcome), 7);
}

TEST(CancellableTask, OnDoneFollowsTheBodyAtOnceOnItsThread) {
    // The outcome is not queued behind other work (nor handed to a second worker): on_done runs
    // right after the body's last step, on its thread, after its frame is gone, and before a
    // handler that the body posted to its own executor on the way out.
    struct Case {
        const char* name;
        bool suspend;
        bool fail;
    };
    const Case cases[] = {{"value without suspending", false, false},
                          {"exception without suspending", false, true},
                          {"value after a suspension", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread::id body_thread;
        std::atomic<bool> destroyed{false};
        std::atomic<bool> posted_ran{false};
        struct Seen {
            std::size_t index;
            std::thread::id thread;
            bool frame_gone;
            bool posted_ran;
        };
        std::promise<Seen> done;
        auto body = [](Case c, std::thread::id* last, std::atomic<bool>* destroyed,
                       std::atomic<bool>* posted_ran) -> asio::awaitable<int> {
            Probe probe{destroyed};
            if (c.suspend) co_await yield();
            asio::post(co_await asio::this_coro::executor, [posted_ran] { posted_ran->store(true); });
            *last = std::this_thread::get_id();
            if (c.fail) throw std::runtime_error("failed at once");
            co_return 1;
        };
        spawn_cancellable(body(c, &body_thread, &destroyed, &posted_ran), [&](TaskOutcome<int> o) {
            done.set_value({o.index(), std::this_thread::get_id(), destroyed.load(), posted_ran.load()});
        });
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
        Seen seen = f.get();
        EXPECT_EQ(seen.index, c.fail ? 1u : 0u);
        EXPECT_EQ(seen.thread, body_thread);
        EXPECT_TRUE(seen.frame_gone);
        EXPECT_FALSE(seen.posted_ran);
        EXPECT_TRUE(eventually([&] { return posted_ran.load(); }));
    }
}

TEST(CancellableTask, FirstOfTwoWaitsWinsWithAwaitableOperators) {
    using namespace qn::runtime::awaitable_operators;
    auto start = std::chrono::steady_clock::now();
    auto r = value_of(run_blocking([]() -> asio::awaitable<std::size_t> {
        auto v = co_await (sleep_for(kForever) || sleep_for(5ms));
        co_return v.index();
    }()));
    EXPECT_EQ(r, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

namespace {

// Handlers that each enter a BlockingScope (as a worker calling into Python does) and wait there
// until the test lets them go: some of them, or all, now and later.
class BlockedWorkers {
public:
    explicit BlockedWorkers(std::size_t count) { add(count); }
    ~BlockedWorkers() {
        release();
        // The handlers use this object: it outlives them, those that have yet to start included.
        eventually([this] { return done_.load() == posted_; });
    }
    // Posts `count` more such handlers.
    void add(std::size_t count) {
        posted_ += count;
        for (std::size_t i = 0; i < count; ++i) {
            asio::post(shared_runtime(), [this] {
                {
                    BlockingScope may_block;
                    inside_.fetch_add(1);
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        cv_.wait_for(lock, kPatience, [this] { return released_ || let_out_ > 0; });
                        if (!released_ && let_out_ > 0) --let_out_;
                    }
                    inside_.fetch_sub(1);
                }
                done_.fetch_add(1);
            });
        }
    }
    // Lets `count` of the handlers go (those inside first).
    void let_out(std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        let_out_ += count;
        cv_.notify_all();
    }
    // Lets every handler go, and those that start later at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::size_t inside() const { return inside_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t let_out_ = 0;  // handlers that may go yet
    bool released_ = false;
    std::size_t posted_ = 0;
    std::atomic<std::size_t> inside_{0};
    std::atomic<std::size_t> done_{0};
};

// How long a handler posted now waits before a worker runs it (kPatience when none does).
std::chrono::steady_clock::duration wait_for_a_handler() {
    auto ran = std::make_shared<std::promise<void>>();
    auto f = ran->get_future();
    const auto posted = std::chrono::steady_clock::now();
    asio::post(shared_runtime(), [ran] { ran->set_value(); });
    if (f.wait_for(kPatience) != std::future_status::ready) return kPatience;
    return std::chrono::steady_clock::now() - posted;
}

// The Warn that every thread of the pool has been held up, and the pool's most threads.
std::size_t pool_ceiling() { return std::max(kMaxPoolThreads, shared_runtime_worker_count()); }
std::string ceiling_warning() {
    return "asynchronous runtime: all " + std::to_string(pool_ceiling()) + " worker threads have been held up for " +
           std::to_string(kTakeOver.count()) +
           " ms or more (callbacks or log records that have not returned, or handlers that block); other work "
           "waits until one is free";
}

// True once only one worker serves the runtime again, nothing blocked or called in.
bool back_to_one_worker(const PoolCounts& c) { return c.serving == 1 && c.blocked == 0 && c.extra == 0; }
bool pool_is_back_to_one_worker() { return back_to_one_worker(shared_runtime_pool_counts()); }

// True once, besides, the watch takes the runtime for held up only after kHeldUp again. Workers
// that entered Python of late (an earlier test's) leave it calling a worker in once its probe has
// waited kTakeOver, for a few ticks and for the probe it posted then: a test that times what
// happens without the watch's help starts from here.
bool pool_and_watch_are_settled() {
    const auto c = shared_runtime_pool_counts();
    return back_to_one_worker(c) && c.held_up_after == kHeldUp;
}

}  // namespace

// A worker that stays in a BlockingScope while no other worker serves has another called in
// within kTakeOver: a handler that the scope posts and waits for runs well within the time after
// which the watch would find the runtime held up (kHeldUp), as it would without the scope.
TEST(SharedRuntime, AWorkerThatStaysInABlockingScopeHasAnotherCalledInAtOnce) {
    int prompt = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
        std::promise<std::chrono::steady_clock::duration> waited;
        asio::post(shared_runtime(), [&waited] {
            BlockingScope may_block;
            waited.set_value(wait_for_a_handler());
        });
        auto f = waited.get_future();
        ASSERT_EQ(f.wait_for(kPatience * 2), std::future_status::ready);
        if (f.get() < kHeldUp / 2) ++prompt;
    }
    EXPECT_GE(prompt, 2) << "a handler waited for a worker while the only serving one was in a BlockingScope";
}

// However many workers are held up in BlockingScopes at once, another serves the runtime soon:
// a handler posted right after the blocked ones waits about one take-over time (kTakeOver), not
// one take-over time per blocked worker. Once they return, one worker serves again.
TEST(SharedRuntime, NoNumberOfBlockedWorkersHoldsUpTheRuntime) {
    for (std::size_t count : {1u, 8u, 100u, 200u}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
        {
            BlockedWorkers blocked(count);
            // Posted behind every blocked handler: it runs once each of them has a worker.
            EXPECT_LT(wait_for_a_handler(), 500ms);
            ASSERT_TRUE(eventually([&] { return blocked.inside() == count; }))
                << blocked.inside() << " of the handlers started";
            const auto c = shared_runtime_pool_counts();
            EXPECT_EQ(c.blocked, count);
            EXPECT_GT(c.serving, count);
        }
        EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
    }
}

// A worker that a handler ends with pthread_exit (a forced unwind through the worker's loop) is
// no longer counted, and another serves the runtime in its place at once, called in by the thread
// that ends: a handler posted just before the end runs well before the watch could have called
// one in (it does so once a probe has waited kHeldUp). The process goes on.
TEST(SharedRuntime, AWorkerEndedByAForcedUnwindIsReplacedAtOnce) {
    auto runtime_threads = [] {
        std::size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("qn-runtime-", 0) == 0 && name.find_first_not_of("0123456789", 11) == std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    std::vector<std::chrono::microseconds> waits;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Only the ending thread may replace itself soon: the watch would take kHeldUp.
        ASSERT_TRUE(eventually(pool_and_watch_are_settled));
        auto next_ran = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
        asio::post(shared_runtime(), [next_ran] {
            const auto ending = std::chrono::steady_clock::now();
            asio::post(shared_runtime(),
                       [next_ran, ending] { next_ran->set_value(std::chrono::steady_clock::now() - ending); });
            pthread_exit(nullptr);
        });
        auto f = next_ran->get_future();
        ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "no worker replaced the one that ended";
        waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(f.get()));
    }
    // A machine that holds the new worker up for long may make one attempt slow, not two.
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[1], kHeldUp / 2) << "waits (us): " << waits[0].count() << ", " << waits[1].count() << ", "
                                     << waits[2].count();
    // The pool's count of its threads is the number that exist (the ended ones gone).
    EXPECT_TRUE(eventually([&] { return shared_runtime_pool_counts().threads == runtime_threads(); }))
        << shared_runtime_pool_counts().threads << " counted, " << runtime_threads() << " running";
    EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
}

// Threads that the pool started beyond the kept count end after standing by for kIdleEnd.
TEST(SharedRuntime, ThreadsBeyondTheKeptCountEndAfterStandingBy) {
    const std::size_t kept = shared_runtime_worker_count();
    {
        BlockedWorkers blocked(kept + 3);
        ASSERT_TRUE(eventually([&] { return blocked.inside() == kept + 3; }));
        EXPECT_TRUE(eventually([&] { return shared_runtime_pool_counts().threads >= kept + 4; }));
    }
    std::this_thread::sleep_for(kIdleEnd - 1s);
    EXPECT_GT(shared_runtime_pool_counts().threads, kept) << "threads ended before standing by for long";
    EXPECT_TRUE(eventually([&] { return shared_runtime_pool_counts().threads == kept; }));
    EXPECT_LT(wait_for_a_handler(), 1s);
}

// A handler that holds its worker up without saying so (no BlockingScope) is found by the watch,
// which calls another worker in; the runtime is then served, and once the handler has returned
// and the runtime answers promptly again, the extra worker goes.
TEST(SharedRuntime, TheWatchReplacesAWorkerHeldUpWithoutAScopeAndLetsTheExtraOneGo) {
    ASSERT_TRUE(eventually(pool_and_watch_are_settled));
    std::promise<void> release, holding;
    auto released = release.get_future().share();
    asio::post(shared_runtime(), [&holding, released] {
        holding.set_value();
        released.wait_for(kPatience);
    });
    holding.get_future().wait();
    const auto waited = wait_for_a_handler();
    EXPECT_GE(waited, kHeldUp / 2) << "another worker served without the watch";
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(shared_runtime_pool_counts().extra, 1u);
    release.set_value();
    EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
}

// At most kMaxPoolThreads threads: when every one of them has been held up for kTakeOver, a Warn
// says so, and the runtime goes on once one returns. The Warn goes out on a thread of its own: a
// logging handler that holds it up holds up no take-over. Reached again later, it is said again.
TEST(SharedRuntime, AWarnSaysWhenEveryThreadOfThePoolIsHeldUp) {
    auto& s = sink();
    const std::size_t start = s.size();
    const std::size_t ceiling = pool_ceiling();
    const std::string warning = ceiling_warning();
    std::promise<void> let_go;
    auto held = s.hold_next(warning, let_go.get_future().share());
    struct LetGo {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!done) promise.set_value();
            done = true;
        }
        ~LetGo() { (*this)(); }
    } let_record_go{let_go};
    for (std::size_t time = 1; time <= 2; ++time) {
        SCOPED_TRACE(time);
        ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
        auto ran = std::make_shared<std::atomic<bool>>(false);
        {
            BlockedWorkers blocked(ceiling);
            ASSERT_TRUE(eventually([&] { return blocked.inside() == ceiling; }));
            EXPECT_TRUE(eventually([&] { return s.count(start, warning) == time; }));
            asio::post(shared_runtime(), [ran] { ran->store(true); });
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(ran->load());
            blocked.release();
            EXPECT_TRUE(eventually([&] { return ran->load(); }));
        }
        if (time == 1) {
            // The first Warn is still held in the logging sink: workers held up meanwhile are
            // replaced as ever.
            ASSERT_EQ(held.wait_for(kPatience), std::future_status::ready);
            {
                BlockedWorkers three(3);
                ASSERT_TRUE(eventually([&] { return three.inside() == 3; }));
                EXPECT_LT(wait_for_a_handler(), 1s);
            }
            let_record_go();
        }
    }
    EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
}

// Held at the ceiling while workers come and go, the pool is called on again and again and finds
// every thread held up each time (two handlers return, one of the two workers goes back to
// standing by, two more handlers take their places: the first calls the standing-by worker in,
// the second, on that worker, finds none left); the Warn says so at most once a second.
TEST(SharedRuntime, AtTheCeilingWithWorkersComingAndGoingTheWarnIsSaidAtMostOnceASecond) {
    auto& s = sink();
    const std::size_t ceiling = pool_ceiling();
    const std::string warning = ceiling_warning();
    ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
    const std::size_t start = s.size();
    const auto began = std::chrono::steady_clock::now();
    std::size_t rounds = 0;
    {
        BlockedWorkers blocked(ceiling);
        ASSERT_TRUE(eventually([&] { return blocked.inside() == ceiling; }));
        ASSERT_TRUE(eventually([&] { return s.count(start, warning) >= 1; }));
        const auto churn_began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - churn_began < 1500ms) {
            blocked.let_out(2);
            ASSERT_TRUE(eventually([&] {
                const auto c = shared_runtime_pool_counts();
                return c.blocked == ceiling - 2 && c.serving == ceiling - 1;
            })) << "the two workers let go did not leave one serving";
            blocked.add(2);
            ASSERT_TRUE(eventually([&] { return blocked.inside() == ceiling; }));
            // Time for the watch's take-over, which finds every thread held up.
            std::this_thread::sleep_for(3 * kTakeOver);
            ++rounds;
        }
    }
    ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const std::size_t warns = s.count(start, warning);
    EXPECT_GE(warns, 1u);
    EXPECT_LE(warns, static_cast<std::size_t>(seconds.count()) + 1)
        << rounds << " rounds in " << seconds.count() << " s and more";
}

namespace {

// A fresh worker's scope of each kind, entered while the worker it was called in for holds a
// callable: how many more workers serve just after it began than just before (nullopt when the
// watch may have called one in meanwhile: the time between the two counts reached kTakeOver).
std::optional<std::size_t> called_in_by_a_fresh_worker(BlockingKind kind) {
    EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
    BlockedWorkers holding(1);
    struct Seen {
        std::size_t before, after;
        std::chrono::steady_clock::duration between;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    // Queued behind the callable: it waits for a worker called in for it.
    asio::post(shared_runtime(), [seen, kind] {
        const auto before = shared_runtime_pool_counts().serving;
        const auto entered = std::chrono::steady_clock::now();
        BlockingScope scope(kind);
        const auto after = shared_runtime_pool_counts().serving;
        seen->set_value({before, after, std::chrono::steady_clock::now() - entered});
    });
    auto f = seen->get_future();
    if (f.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "no worker was called in for the handler behind the callable";
        return std::nullopt;
    }
    const Seen s = f.get();
    if (s.between >= kTakeOver) return std::nullopt;
    return s.after - s.before;
}

}  // namespace

// A worker called in that enters a user's callable within its first handlers calls the next
// worker in at once (more such calls are likely queued behind); a log record that it writes
// there shows nothing of the kind and calls nobody in: two workers serve, not three.
TEST(SharedRuntime, AWorkerJustCalledInCallsTheNextInAtOnceForACallableNotForALogRecord) {
    struct Case {
        const char* name;
        BlockingKind kind;
        std::size_t called_in;
    };
    const Case cases[] = {{"callable", BlockingKind::Call, 1}, {"log record", BlockingKind::Record, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::size_t> called_in;
        // A machine that holds the worker up between the two counts makes an attempt say nothing.
        for (int attempt = 0; attempt < 10 && !called_in; ++attempt) called_in = called_in_by_a_fresh_worker(c.kind);
        ASSERT_TRUE(called_in.has_value()) << "every attempt took kTakeOver between the two counts";
        EXPECT_EQ(*called_in, c.called_in);
    }
    EXPECT_TRUE(eventually(pool_is_back_to_one_worker));
}

namespace {

// Makes every thread start of this process fail, as it does when the address space has no room
// for another thread's stack (its mapping fails: EAGAIN), until lifted: the default stack size of
// new threads is larger than any address space.
class ThreadStartsFail {
public:
    ThreadStartsFail() {
        EXPECT_EQ(pthread_getattr_default_np(&before_), 0);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~ThreadStartsFail() {
        lift();
        pthread_attr_destroy(&before_);
    }
    void lift() {
        if (!lifted_) {
            EXPECT_EQ(pthread_setattr_default_np(&before_), 0);
        }
        lifted_ = true;
    }

private:
    pthread_attr_t before_;
    bool lifted_ = false;
};

bool a_thread_starts() {
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

// While no thread can be started (the address space exhausted) and workers are held up, a thread
// that the pool cannot start is reported at once, while they are held up, not once they return:
// the record goes out on a thread that exists already, and waits for no worker. As long as the
// pool keeps trying (every tick of the watch), the Error is said at most once a second.
TEST(SharedRuntime, AThreadThatCannotBeStartedIsReportedWhileTheWorkersAreHeldUp) {
    auto& s = sink();
    const std::string error = "asynchronous runtime: a worker thread cannot be started: ";
    // More handlers than the pool has threads, and no more than it may have: threads must be
    // started for some of them (threads an earlier test had started end after kIdleEnd).
    constexpr std::size_t kMore = 4;
    ASSERT_TRUE(eventually([] {
        return pool_is_back_to_one_worker() && shared_runtime_pool_counts().threads + kMore <= pool_ceiling();
    }));
    const std::size_t count = shared_runtime_pool_counts().threads + kMore;
    const std::size_t start = s.size();
    std::chrono::steady_clock::duration window{};
    {
        ThreadStartsFail no_threads;
        ASSERT_FALSE(a_thread_starts()) << "thread starts do not fail";
        const auto posted = std::chrono::steady_clock::now();
        BlockedWorkers blocked(count);
        // The handlers are held up until the Error has come (or the patience has run out).
        const bool said = eventually([&] { return s.count_beginning(start, error) > 0; });
        const auto said_after = std::chrono::steady_clock::now() - posted;
        EXPECT_TRUE(said) << "no Error while the handlers were held up";
        EXPECT_LE(said_after, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(said_after).count() << " ms";
        // Held up for a while longer, the pool trying again and again.
        std::this_thread::sleep_for(1500ms);
        blocked.release();
        no_threads.lift();
        window = std::chrono::steady_clock::now() - posted;
    }
    ASSERT_TRUE(eventually(pool_is_back_to_one_worker));
    const std::size_t errors = s.count_beginning(start, error);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    EXPECT_LE(errors, static_cast<std::size_t>(seconds) + 1) << "in " << seconds << " s and less than a second";
}
