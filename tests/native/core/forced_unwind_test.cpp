// The unwind with which pthread_exit ends a thread passes through the catch-all handlers of the
// logging path and is told from C++ exceptions. Under the undefined-behaviour sanitizer a handler
// written as `catch (abi::__forced_unwind&)` stops the process there ("reference binding to null
// pointer"), so these tests fail in the sanitizer build if one comes back.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "core/forced_unwind.hpp"
#include "core/log.hpp"

using namespace qn;

namespace {

int g_ended;  // the value with which the tests' threads end themselves

// Runs `body` on a thread of its own and returns the value the thread ended with.
template <typename F>
void* run_thread(F body) {
    auto* owned = new F(std::move(body));
    pthread_t thread;
    const int made = pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            std::unique_ptr<F> f(static_cast<F*>(arg));
            return (*f)();
        },
        owned);
    EXPECT_EQ(made, 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    return result;
}

// A value whose formatting ends the thread that formats it.
struct EndsThread {};

}  // namespace

template <>
struct fmt::formatter<EndsThread> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(EndsThread, Context& ctx) const {
        pthread_exit(&g_ended);
        return ctx.out();
    }
};

namespace {

// A sink that ends the thread that logs, as the interpreter ends a thread whose logging handler
// wants its lock back after finalisation.
struct EndingSink : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record&) override { pthread_exit(&g_ended); }
};

}  // namespace

TEST(ForcedUnwind, IsToldFromCppExceptions) {
    static bool told_unwind = false;
    void* ended = run_thread([]() -> void* {
        try {
            pthread_exit(&g_ended);
        } catch (...) {
            told_unwind = core::handling_forced_unwind();
            throw;
        }
        return nullptr;
    });
    EXPECT_EQ(ended, &g_ended);
    EXPECT_TRUE(told_unwind);

    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) throw std::runtime_error("fault");
            throw 7;
        } catch (...) {
            EXPECT_FALSE(core::handling_forced_unwind()) << kind;
        }
    }
}

// A record whose formatting ends the thread: the unwind passes the formatting's handler.
TEST(ForcedUnwind, PassesTheFormattingOfALogRecord) {
    static bool went_on = false;
    void* ended = run_thread([]() -> void* {
        log::write(log::Level::Error, "qn_device_sdk::test", __FILE__, __LINE__, "{}", EndsThread{});
        went_on = true;
        return nullptr;
    });
    EXPECT_EQ(ended, &g_ended);
    EXPECT_FALSE(went_on);
}

// A sink that ends the thread: the unwind passes the hand-over's handler. The sink is the
// process's only one, so this runs in a child process of its own.
TEST(ForcedUnwind, PassesTheHandOverToTheSink) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!log::install_sink(std::make_unique<EndingSink>())) std::_Exit(3);
            static bool went_on = false;
            void* ended = run_thread([]() -> void* {
                log::dispatch(log::Level::Error, "qn_device_sdk::test", __FILE__, __LINE__, "record");
                went_on = true;
                return nullptr;
            });
            std::_Exit(ended == &g_ended && !went_on ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
