// The process ends while runtime tasks are running. Static objects (among them Asio's error
// categories) are destroyed at exit; a worker that still ran handlers then would use them after
// their end. Each case runs this binary again as a child process that starts such tasks and
// returns from main() while they run; the child must end at once, cleanly, every time.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/shared_runtime.hpp"
#include "test_support.hpp"

extern char** environ;

using namespace qn::runtime;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChildSetting = "QN_TEST_PROCESS_EXIT_CHILD";
constexpr const char* kChildTest = "ProcessExitChild.ReturnsWhileTasksRun";

// Formats every record, as a real sink does.
class FormattingSink : public qn::log::Sink {
public:
    bool enabled(qn::log::Level, std::string_view) const override { return true; }
    void log(const qn::log::Record& r) override { last_size.store(r.message.size() + r.target.size()); }
    std::atomic<std::size_t> last_size{0};
};

// Turns errors of Asio's own categories (end of file: the misc category; aborted: the system
// category) into text and logs, over and over, as read loops do when their device goes away.
asio::awaitable<void> churn(std::shared_ptr<std::atomic<int>> started) {
    started->fetch_add(1);
    constexpr std::string_view kLogTarget = "qn_device_sdk::test::process_exit";
    const std::error_code eof = asio::error::eof;
    const std::error_code aborted = asio::error::operation_aborted;
    for (;;) {
        QN_INFO("read loop ended: {} / {}", eof.message(), aborted.message());
        co_await test::yield();
    }
}

struct ChildRun {
    bool timed_out = false;
    int status = 0;
    std::string output;  // standard output and error together
};

// Runs this binary's child test `child_test` in a new process; kills it after `limit`.
ChildRun run_child(std::chrono::milliseconds limit, const char* child_test = kChildTest) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildSetting) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + child_test;
    char* argv[] = {exe.data(), filter.data(), nullptr};

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn");
    }

    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            run.timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;  // every copy of the write end is closed: the child has ended
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (run.timed_out) ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
    return run;
}

}  // namespace

// The child: many tasks keep every worker busy, and the test returns as soon as all of them
// run, so that the process exits in the middle of their work.
TEST(ProcessExitChild, ReturnsWhileTasksRun) {
    if (std::getenv(kChildSetting) == nullptr) GTEST_SKIP() << "runs only as the child of ProcessExit";
    ASSERT_TRUE(qn::log::install_sink(std::make_unique<FormattingSink>()));
    qn::log::set_max_level(qn::log::LevelFilter::Info);
    const int tasks = static_cast<int>(4 * shared_runtime_worker_count());
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < tasks; ++i) spawn_detached(churn(started), "churn");
    ASSERT_TRUE(test::eventually([&] { return started->load() == tasks; }, 20s));
}

TEST(ProcessExit, TasksStillRunningNeverCrashOrHangTheExit) {
    for (int i = 0; i < 20; ++i) {
        const ChildRun run = run_child(30s);
        ASSERT_FALSE(run.timed_out) << "child " << i << " hung:\n" << run.output;
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "child " << i << " ended with status " << run.status << ":\n" << run.output;
        ASSERT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
        // Sanitizer reports (which need not change the exit status) and C++ runtime aborts.
        for (const char* sign : {"runtime error", "Sanitizer", "pure virtual", "terminate called"}) {
            ASSERT_EQ(run.output.find(sign), std::string::npos) << "child " << i << ":\n" << run.output;
        }
    }
}

namespace {

constexpr const char* kRetiredChildTest = "ProcessExitChild.ReturnsWhileAWorkerIsRetired";

// When the retired child's test body ended, in steady-clock nanoseconds.
std::atomic<long long> g_body_ended{0};

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Registered before the exit gate's handler, so it runs after it: how long the exit waited.
void report_exit_wait() {
    std::printf("exit waited %lld ms\n", (now_ns() - g_body_ended.load()) / 1000000);
    std::fflush(stdout);
}

}  // namespace

// The child: a worker retires in the middle of a handler, as a thread that must never run again
// does, and the process exits.
TEST(ProcessExitChild, ReturnsWhileAWorkerIsRetired) {
    if (std::getenv(kChildSetting) == nullptr) GTEST_SKIP() << "runs only as the child of ProcessExit";
    ASSERT_EQ(std::atexit(&report_exit_wait), 0);
    auto retiring = std::make_shared<std::atomic<bool>>(false);
    asio::post(shared_runtime(), [retiring] {
        retiring->store(true);
        exit_gate::retire();
    });
    ASSERT_TRUE(test::eventually([&] { return retiring->load(); }, 20s));
    g_body_ended.store(now_ns());
}

// A retired worker gives up its pass: the exit does not wait for it (it would wait kExitWait).
TEST(ProcessExit, ARetiredWorkerDoesNotHoldUpTheExit) {
    const ChildRun run = run_child(30s, kRetiredChildTest);
    ASSERT_FALSE(run.timed_out) << "child hung:\n" << run.output;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "child ended with status " << run.status << ":\n" << run.output;
    ASSERT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    const auto at = run.output.find("exit waited ");
    ASSERT_NE(at, std::string::npos) << run.output;
    const long long waited = std::atoll(run.output.c_str() + at + 12);
    EXPECT_LT(waited, exit_gate::kExitWait.count() / 2) << run.output;
}
