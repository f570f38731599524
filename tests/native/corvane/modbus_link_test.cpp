// The Modbus link over a pseudo-terminal, with a scripted hand on the other end: requests as
// they reach the wire, replies in pieces and among noise, exception replies, text registers,
// disconnection, broadcast, and what a cancelled request leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "core/debug_fmt.hpp"
#include "runtime/test_support.hpp"
#include "utils/crc.hpp"
#include "utils/modbus.hpp"

namespace qn::modbus {
namespace {

using namespace std::chrono_literals;
using runtime::test::run_blocking;
using Bytes = std::vector<std::uint8_t>;

// The Result a body returned; a body that threw or was cancelled is a test failure.
template <class R>
R value_of(std::variant<R, std::exception_ptr, runtime::Cancelled> outcome) {
    if (auto* r = std::get_if<0>(&outcome)) return std::move(*r);
    ADD_FAILURE() << "the body did not return";
    return Error("the body did not return");
}

Bytes with_crc(Bytes body) {
    const std::uint16_t crc = utils::crc16_modbus(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

Bytes request_bytes(std::uint8_t slave, const Request& r) { return encode_request(slave, r).value(); }

// Register values as the data bytes of a read reply.
Bytes read_reply(std::uint8_t slave, std::uint8_t function, const std::vector<std::uint16_t>& values) {
    Bytes body{slave, function, static_cast<std::uint8_t>(2 * values.size())};
    for (auto v : values) {
        body.push_back(static_cast<std::uint8_t>(v >> 8));
        body.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return with_crc(body);
}

// The hand's end of the line.
class Peer {
public:
    Peer() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::close(slave);
        port_name_ = name;
    }
    ~Peer() { hang_up(); }

    const std::string& port_name() const { return port_name_; }

    // Exactly `n` bytes from the line, or fewer when none come within the deadline.
    Bytes read(std::size_t n, std::chrono::milliseconds deadline = qn::runtime::test::kPatience) {
        Bytes out;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[512];
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // True when no byte arrives within `window` (also when the line has been closed).
    bool quiet(std::chrono::milliseconds window = 100ms) { return read(1, window).empty(); }

    void write(const Bytes& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    void write_slowly(const Bytes& bytes) {
        for (auto b : bytes) {
            ASSERT_EQ(::write(master_, &b, 1), 1);
            std::this_thread::sleep_for(1ms);
        }
    }

    // Waits until `n` bytes written to the line wait unread at the link's end (while no call
    // reads), so that the next call finds them before its request goes out.
    void wait_unread(std::size_t n) {
        const int fd = ::open(port_name_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "cannot open " << port_name_;
        const auto until = std::chrono::steady_clock::now() + qn::runtime::test::kPatience;
        int waiting = 0;
        while (::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) < n &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
        ASSERT_GE(static_cast<std::size_t>(waiting), n) << "the bytes did not reach the link's end";
    }

    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string port_name_;
};

struct Link {
    Peer peer;
    ModbusConnection connection;

    explicit Link(std::uint8_t slave = 1, std::uint32_t baud = 115200) : connection(open(peer, slave, baud)) {}

    static ModbusConnection open(Peer& peer, std::uint8_t slave, std::uint32_t baud) {
        auto c = open_modbus_connection(peer.port_name(), slave, baud);
        if (!c.ok()) throw std::runtime_error(c.error().message());
        return std::move(c).value();
    }

    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const auto& r : connection.log.take()) out.push_back(r.message);
        return out;
    }
};

std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// A request running on the runtime while the test plays the hand. Its outcome is awaited with a
// deadline: a request that never ends (a reply the link does not take as its answer) fails the
// test with what was awaited, is cancelled, and yields an error instead of hanging the test.
template <class T>
class InFlight {
public:
    explicit InFlight(asio::awaitable<T> body) : done_(std::make_shared<std::promise<Outcome>>()) {
        future_ = done_->get_future();
        task_ = runtime::spawn_cancellable(std::move(body), [done = done_](Outcome o) { done->set_value(std::move(o)); });
    }

    T outcome(const std::string& awaited) {
        if (future_.wait_for(qn::runtime::test::kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "no outcome within " << qn::runtime::test::kPatience.count() << " ms of " << awaited;
            task_.cancel();
            if (future_.wait_for(qn::runtime::test::kPatience) != std::future_status::ready) {
                ADD_FAILURE() << "the request did not end when cancelled either";
                std::_Exit(1);  // the runtime still runs the body: nothing safe is left to do
            }
        }
        return value_of(future_.get());
    }

private:
    using Outcome = runtime::TaskOutcome<T>;
    std::shared_ptr<std::promise<Outcome>> done_;
    std::future<Outcome> future_;
    runtime::CancellableTask task_;
};

// Runs `body` on the runtime while the peer answers: the peer reads `request` and writes `reply`.
template <class T>
T exchange(Link& link, asio::awaitable<T> body, const Bytes& request, const Bytes& reply) {
    InFlight<T> call(std::move(body));
    EXPECT_EQ(link.peer.read(request.size()), request);
    link.peer.write(reply);
    return call.outcome("the reply " + hex(reply) + " to the request " + hex(request));
}

class ModbusLink : public ::testing::Test {
protected:
    void SetUp() override {
        test::capture_sink(log::LevelFilter::Debug);
        log::set_max_level(log::LevelFilter::Debug);
    }
    void TearDown() override { log::set_max_level(log::LevelFilter::Off); }
};

TEST_F(ModbusLink, ExceptionReplyToAWriteIsDoneWithAWarning) {
    Link link;
    auto single = exchange(link, modbus_write_register(link.connection, 1010, 500),
                           request_bytes(1, Request::write_single(1010, 500)), with_crc({0x01, 0x86, 0x02}));
    EXPECT_TRUE(single.ok());
    EXPECT_EQ(link.records(),
              std::vector<std::string>{"modbus_write_value failed, Err(IllegalDataAddress), address: 1010, value: 500"});

    auto multiple = exchange(link, modbus_write_registers(link.connection, 1010, {1, 2, 3}),
                             request_bytes(1, Request::write_multiple(1010, {1, 2, 3})), with_crc({0x01, 0x90, 0x02}));
    EXPECT_TRUE(multiple.ok());
    EXPECT_EQ(link.records(), std::vector<std::string>{"modbus_write_value failed, Err(IllegalDataAddress)"});

    auto custom = exchange(link, modbus_write_bool(link.connection, 1030, true),
                           request_bytes(1, Request::write_single(1030, 1)), with_crc({0x01, 0x86, 0x07}));
    EXPECT_TRUE(custom.ok());
    EXPECT_EQ(link.records(),
              std::vector<std::string>{"modbus_write_value failed, Err(Custom(7)), address: 1030, value: 1"});

    // A normal echo leaves no record.
    auto normal = exchange(link, modbus_write_bool(link.connection, 1030, false),
                           request_bytes(1, Request::write_single(1030, 0)), with_crc({0x01, 0x06, 0x04, 0x06, 0x00, 0x00}));
    EXPECT_TRUE(normal.ok());
    EXPECT_TRUE(link.records().empty());
}

TEST_F(ModbusLink, ExceptionReplyToAReadIsAnErrorWithItsText) {
    Link link;
    struct Case {
        std::function<asio::awaitable<Result<void>>(ModbusConnection&)> read;
        Request request;
        std::uint8_t code;
        const char* text;
    };
    auto drop = [](auto awaitable) -> asio::awaitable<Result<void>> {
        auto r = co_await std::move(awaitable);
        if (!r.ok()) co_return r.error();
        co_return Result<void>{};
    };
    const std::vector<Case> cases = {
        {[&](ModbusConnection& c) { return drop(modbus_read_register(c, 1002)); }, Request::read_holding(1002, 1), 2,
         "Illegal data address"},
        {[&](ModbusConnection& c) { return drop(modbus_read_bool(c, 1030)); }, Request::read_holding(1030, 1), 4,
         "Server device failure"},
        {[&](ModbusConnection& c) { return drop(modbus_read_holding_registers(c, 936, 6)); },
         Request::read_holding(936, 6), 3, "Illegal data value"},
        {[&](ModbusConnection& c) { return drop(modbus_read_input_register(c, 2024)); }, Request::read_input(2024, 1),
         11, "Gateway target device failed to respond"},
        {[&](ModbusConnection& c) { return drop(modbus_read_input_registers(c, 2000, 6)); },
         Request::read_input(2000, 6), 1, "Illegal function"},
        {[&](ModbusConnection& c) { return drop(modbus_read_input_string(c, 3000, 10)); },
         Request::read_input(3000, 10), 6, "Server device busy"},
        {[&](ModbusConnection& c) { return drop(modbus_read_input_strings(c, 4200, 50, 10)); },
         Request::read_input(4200, 50), 9, "Custom"},
    };
    for (const auto& c : cases) {
        const auto fn = static_cast<std::uint8_t>(c.request.function) | 0x80;
        auto r = exchange(link, c.read(link.connection), request_bytes(1, c.request), with_crc({0x01, static_cast<std::uint8_t>(fn), c.code}));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_TRUE(link.records().empty());
}

TEST_F(ModbusLink, ReplyInPiecesAmongNoise) {
    Link link;
    const Request request = Request::read_input(2000, 6);
    InFlight call(modbus_read_input_registers(link.connection, 2000, 6));
    EXPECT_EQ(link.peer.read(8), request_bytes(1, request));
    // Noise, a false frame start of this slave and function, a reply of another slave, then
    // the reply one byte at a time.
    link.peer.write({0x00, 0xFF, 0x01, 0x04, 0xF0, 0x12});
    link.peer.write(read_reply(2, 0x04, {9, 9, 9, 9, 9, 9}));
    link.peer.write_slowly(read_reply(1, 0x04, {10, 20, 30, 40, 50, 60}));
    auto values = call.outcome("the reply sent in pieces after noise");
    ASSERT_TRUE(values.ok()) << values.error().message();
    EXPECT_EQ(values.value(), (std::vector<std::uint16_t>{10, 20, 30, 40, 50, 60}));
}

// A request that the line cannot take whole at once (its output buffer is full) is written as
// the line drains, and reaches the hand whole, after what was queued before it.
TEST_F(ModbusLink, ARequestTheLineCannotTakeAtOnceReachesTheHandWholeAsTheLineDrains) {
    Link link;
    // A second opening of the same line fills its output buffer.
    const int filler = ::open(link.peer.port_name().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    const Bytes junk(4096, 0x00);
    std::size_t queued = 0;
    for (;;) {
        const ssize_t n = ::write(filler, junk.data(), junk.size());
        if (n <= 0) break;
        queued += static_cast<std::size_t>(n);
    }
    ::close(filler);
    ASSERT_GT(queued, 0u);

    std::vector<std::uint16_t> values(kMaxWriteQuantity);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(0x0101 * (i + 1));
    const Bytes request = request_bytes(1, Request::write_multiple(1000, values));
    InFlight call(modbus_write_registers(link.connection, 1000, values));
    EXPECT_EQ(link.peer.read(queued), Bytes(queued, 0x00));
    EXPECT_EQ(link.peer.read(request.size()), request);
    link.peer.write(with_crc({0x01, 0x10, 0x03, 0xE8, 0x00, static_cast<std::uint8_t>(kMaxWriteQuantity)}));
    auto written = call.outcome("the echo of a write that waited for the line to drain");
    EXPECT_TRUE(written.ok()) << written.error().message();
    EXPECT_TRUE(link.records().empty());
}

TEST_F(ModbusLink, ReadsTakeWhatTheReplyHolds) {
    Link link;
    auto five = exchange(link, modbus_read_input_registers(link.connection, 2000, 6),
                         request_bytes(1, Request::read_input(2000, 6)), read_reply(1, 4, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(five.ok());
    EXPECT_EQ(five.value().size(), 5u);

    auto none = exchange(link, modbus_read_register(link.connection, 1002), request_bytes(1, Request::read_holding(1002, 1)),
                         read_reply(1, 3, {}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "the reply holds no register value");

    auto flag = exchange(link, modbus_read_bool(link.connection, 1030), request_bytes(1, Request::read_holding(1030, 1)),
                         read_reply(1, 3, {0x0100}));
    ASSERT_TRUE(flag.ok());
    EXPECT_TRUE(flag.value());
}

TEST_F(ModbusLink, TextRegisters) {
    Link link;
    auto abc = exchange(link, modbus_read_input_string(link.connection, 3000, 3),
                        request_bytes(1, Request::read_input(3000, 3)), read_reply(1, 4, {0x4142, 0x4300, 0x0000}));
    ASSERT_TRUE(abc.ok());
    EXPECT_EQ(abc.value(), "ABC");

    auto inner_nul = exchange(link, modbus_read_input_string(link.connection, 3000, 2),
                              request_bytes(1, Request::read_input(3000, 2)), read_reply(1, 4, {0x4100, 0x4200}));
    ASSERT_TRUE(inner_nul.ok());
    EXPECT_EQ(inner_nul.value(), std::string("A\0B", 3));

    std::vector<std::uint16_t> fifty(50, 0);
    for (int piece = 0; piece < 5; ++piece) fifty[piece * 10] = static_cast<std::uint16_t>(0x3100 + (piece << 8));
    auto five = exchange(link, modbus_read_input_strings(link.connection, 4200, 50, 10),
                         request_bytes(1, Request::read_input(4200, 50)), read_reply(1, 4, fifty));
    ASSERT_TRUE(five.ok());
    EXPECT_EQ(five.value(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    auto three = exchange(link, modbus_read_input_strings(link.connection, 10, 5, 2),
                          request_bytes(1, Request::read_input(10, 5)),
                          read_reply(1, 4, {0x4142, 0x4344, 0x4546, 0x4748, 0x4900}));
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three.value(), (std::vector<std::string>{"ABCD", "EFGH", "I"}));

    auto zero = run_blocking(modbus_read_input_strings(link.connection, 10, 5, 0));
    EXPECT_FALSE(value_of(std::move(zero)).ok());
    EXPECT_TRUE(link.peer.quiet());
}

TEST_F(ModbusLink, DisconnectedForGood) {
    Link link;
    ASSERT_TRUE(modbus_disconnect(link.connection).ok());
    auto read = value_of(run_blocking(modbus_read_input_registers(link.connection, 2000, 6)));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "disconnected");
    auto write = value_of(run_blocking(modbus_write_register(link.connection, 1010, 1)));
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "disconnected");
    EXPECT_TRUE(modbus_disconnect(link.connection).ok());
    EXPECT_TRUE(link.peer.quiet());
}

TEST_F(ModbusLink, OpeningAMissingPortFails) {
    auto c = open_modbus_connection("/dev/tty-no-such-hand", 1, 115200);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "No such file or directory");
}

TEST_F(ModbusLink, ALostLineFailsTheRequest) {
    Link link;
    InFlight call(modbus_read_input_registers(link.connection, 2000, 6));
    EXPECT_EQ(link.peer.read(8).size(), 8u);
    link.peer.hang_up();
    auto r = call.outcome("the failure of a request whose line was hung up");
    EXPECT_FALSE(r.ok());
}

TEST_F(ModbusLink, BroadcastWritesDoNotWaitAndReadsAreRefused) {
    Link link(kBroadcastSlave);
    auto write = value_of(run_blocking(modbus_write_registers(link.connection, 1010, {7, 7})));
    EXPECT_TRUE(write.ok());
    EXPECT_EQ(link.peer.read(13), request_bytes(0, Request::write_multiple(1010, {7, 7})));
    auto read = value_of(run_blocking(modbus_read_input_registers(link.connection, 2000, 6)));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(),
              "no reply comes to a broadcast request: registers cannot be read from slave id 0");
    EXPECT_TRUE(link.peer.quiet());
}

// The owed-reply guard lets the next request go out once the line has been quiet for
// kOwedReplyGuard. A test that plays a busy line writes to it from this thread; a machine that
// holds the thread up longer than that makes the line quiet, and the request then goes out as it
// should. Such a run shows nothing either way: an attempt notes when it last made the line busy,
// tells whether the line has been quiet for the guard time since, and is run again when it was.
class Attempt {
public:
    void line_active() { last_active_ = std::chrono::steady_clock::now(); }
    bool quiet_for_the_guard_time() const {
        return std::chrono::steady_clock::now() - last_active_ >= kOwedReplyGuard;
    }

private:
    std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
};

// Answers the pending read of six registers with six 7s and checks that its call returns them.
template <typename Future>
void answer_six_sevens(Link& link, Future& future) {
    link.peer.write(read_reply(1, 4, {7, 7, 7, 7, 7, 7}));
    auto speeds = value_of(future.get());
    EXPECT_TRUE(speeds.ok()) << speeds.error().message();
    if (speeds.ok()) {
        EXPECT_EQ(speeds.value(), (std::vector<std::uint16_t>(6, 7)));
    }
}

// Runs `body` until it returns true (a conclusive run), at most a few times. Also for other
// tests whose run shows something only when the machine does not hold the test up too long.
template <typename Body>
void attempt_until_conclusive(Body body) {
    constexpr int kAttempts = 5;
    for (int i = 0; i < kAttempts; ++i) {
        Attempt attempt;
        if (body(attempt) || ::testing::Test::HasFailure()) return;
    }
    ADD_FAILURE() << "the machine held this test up in each of " << kAttempts << " attempts: it showed nothing";
}

// Starts a read of `request` and cancels it once the peer has seen the request.
void abandon(Link& link, std::uint16_t address, std::uint16_t count) {
    std::promise<runtime::TaskOutcome<Result<std::vector<std::uint16_t>>>> done;
    auto outcome = done.get_future();
    auto task = runtime::spawn_cancellable(modbus_read_input_registers(link.connection, address, count),
                                           [&done](auto o) { done.set_value(std::move(o)); });
    EXPECT_EQ(link.peer.read(8), request_bytes(1, Request::read_input(address, count)));
    task.cancel();
    ASSERT_EQ(outcome.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<runtime::Cancelled>(outcome.get()));
}

TEST_F(ModbusLink, CancelledRequestLeavesTheLinkUsable) {
    Link link;
    abandon(link, 2000, 6);
    // The late reply to the abandoned read arrives after the next request has gone out; it has
    // the shape of a six-register reply, which the one-register read cannot get.
    auto voltage = exchange(link, modbus_read_input_register(link.connection, 2024),
                            request_bytes(1, Request::read_input(2024, 1)),
                            [] {
                                Bytes both = read_reply(1, 4, {1, 2, 3, 4, 5, 6});
                                Bytes mine = read_reply(1, 4, {1200});
                                both.insert(both.end(), mine.begin(), mine.end());
                                return both;
                            }());
    ASSERT_TRUE(voltage.ok()) << voltage.error().message();
    EXPECT_EQ(voltage.value(), 1200);
}

TEST_F(ModbusLink, ALateReplyBeforeTheNextRequestIsDropped) {
    Link link;
    abandon(link, 2000, 6);
    link.peer.write(read_reply(1, 4, {1, 2, 3, 4, 5, 6}));
    std::this_thread::sleep_for(50ms);
    auto positions = exchange(link, modbus_read_input_registers(link.connection, 2000, 6),
                              request_bytes(1, Request::read_input(2000, 6)), read_reply(1, 4, {7, 7, 7, 7, 7, 7}));
    ASSERT_TRUE(positions.ok());
    EXPECT_EQ(positions.value(), (std::vector<std::uint16_t>(6, 7)));
}

TEST_F(ModbusLink, ALateWriteEchoIsNotTakenForAnotherWrite) {
    Link link;
    std::promise<runtime::TaskOutcome<Result<void>>> done;
    auto outcome = done.get_future();
    auto task = runtime::spawn_cancellable(modbus_write_registers(link.connection, 1010, std::vector<std::uint16_t>(6, 1)),
                                           [&done](auto o) { done.set_value(std::move(o)); });
    EXPECT_EQ(link.peer.read(21).size(), 21u);
    task.cancel();
    ASSERT_EQ(outcome.wait_for(qn::runtime::test::kPatience), std::future_status::ready);

    // The next write is refused by the hand; the late echo of the first must not hide that.
    auto refused = exchange(link, modbus_write_registers(link.connection, 1016, std::vector<std::uint16_t>(6, 2)),
                            request_bytes(1, Request::write_multiple(1016, std::vector<std::uint16_t>(6, 2))),
                            [] {
                                Bytes both = with_crc({0x01, 0x10, 0x03, 0xF2, 0x00, 0x06});
                                Bytes mine = with_crc({0x01, 0x90, 0x03});
                                both.insert(both.end(), mine.begin(), mine.end());
                                return both;
                            }());
    EXPECT_TRUE(refused.ok());
    EXPECT_EQ(link.records(),
              (std::vector<std::string>{"discarded the late reply to a cancelled request: [01, 10, 03, f2, 00, 06, e1, bc]",
                                        "modbus_write_value failed, Err(IllegalDataValue)"}));
}

// ---- the reply owed to a cancelled request, and what the link discards ----------------------

// Warn records of the Modbus target that the link left in the connection's buffer.
std::vector<std::string> discard_warnings(Link& link) {
    std::vector<std::string> out;
    for (const auto& r : link.connection.log.take()) {
        if (r.level == log::Level::Warn && r.target == "qn_device_sdk::utils::modbus") out.push_back(r.message);
    }
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(ModbusLink, AfterACancelledReadTheNextRequestWaitsForTheOwedReply) {
    // The positions of a cancelled read arrive late, shaped exactly like the reply the next read
    // (the speeds: same function, same register count) waits for.
    const Bytes late = read_reply(1, 4, {1, 2, 3, 4, 5, 6});
    const Bytes request = request_bytes(1, Request::read_input(2012, 6));
    attempt_until_conclusive([&](Attempt& attempt) {
        Link link;
        abandon(link, 2000, 6);
        attempt.line_active();  // the next call starts now: the guard time counts from here at most
        auto future = std::async(std::launch::async, [&] {
            return run_blocking(modbus_read_input_registers(link.connection, 2012, 6));
        });
        // Nothing goes out while the owed reply may still come...
        const Bytes early = link.peer.read(1, 60ms);
        if (!early.empty() && attempt.quiet_for_the_guard_time()) {
            // This thread was held up past the guard time: the request went out as it should.
            EXPECT_EQ(joined({early, link.peer.read(request.size() - 1)}), request);
            answer_six_sevens(link, future);
            return false;
        }
        EXPECT_TRUE(early.empty()) << "the next request went out before the owed reply";
        link.peer.write(late);
        // ...and once it has come, the next request does, and gets its own reply.
        EXPECT_EQ(joined({early, link.peer.read(request.size() - early.size())}), request);
        answer_six_sevens(link, future);
        EXPECT_EQ(discard_warnings(link),
                  std::vector<std::string>{"discarded the late reply to a cancelled request: " + debug_fmt::hex_list(late)});
        return true;
    });
}

TEST_F(ModbusLink, AfterACancelledReadWhoseReplyNeverComesTheLineMustBeQuietForTheGuardTime) {
    const Bytes noise{0x00, 0xFF, 0x55};
    const Bytes request = request_bytes(1, Request::read_input(2012, 6));
    attempt_until_conclusive([&](Attempt& attempt) {
        Link link;
        abandon(link, 2000, 6);
        attempt.line_active();
        auto future = std::async(std::launch::async, [&] {
            return run_blocking(modbus_read_input_registers(link.connection, 2012, 6));
        });
        // Bytes on the line that are not the owed reply keep the line from being quiet. (A request
        // that went out early would follow the noise at once; the window leaves the guard time a
        // wide margin, since a pseudo-terminal sometimes hands bytes on tens of milliseconds late.)
        for (int i = 0; i < 3; ++i) {
            const Bytes early = link.peer.read(1, 30ms);
            if (!early.empty()) {
                const bool held_up = attempt.quiet_for_the_guard_time();
                EXPECT_TRUE(held_up) << "the next request went out while the line was busy";
                EXPECT_EQ(joined({early, link.peer.read(request.size() - 1)}), request);
                answer_six_sevens(link, future);
                return !held_up;  // held up past the guard time: the request went out as it should
            }
            link.peer.write(noise);
            attempt.line_active();
        }
        EXPECT_EQ(link.peer.read(8), request);
        EXPECT_TRUE(attempt.quiet_for_the_guard_time()) << "the request went out before the line was quiet for the guard time";
        answer_six_sevens(link, future);
        // The noise was dropped before the request, and said so.
        EXPECT_EQ(discard_warnings(link),
                  std::vector<std::string>{"discarded bytes received before the request, 9 bytes holding 0 frames: " +
                                           debug_fmt::hex_list(joined({noise, noise, noise}))});

        // With nothing owed any more, the next request goes out at once: on a line kept busy, a
        // request that waited for a quiet line would wait for the whole limit.
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (!stop) {
                link.peer.write(noise);
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        auto next = std::async(std::launch::async, [&] {
            return run_blocking(modbus_read_input_register(link.connection, 2024));
        });
        const Bytes sent = link.peer.read(8);
        const auto waited = std::chrono::steady_clock::now() - started;
        stop = true;
        busy.join();
        EXPECT_EQ(sent, request_bytes(1, Request::read_input(2024, 1)));
        EXPECT_LT(waited, owed_reply_limit(115200));
        link.peer.write(read_reply(1, 4, {1200}));
        EXPECT_EQ(value_of(next.get()).value(), 1200);
        return true;
    });
}

TEST_F(ModbusLink, WhatACallDiscardsIsCountedInOneRecordWithItsFirstBytes) {
    const Request request = Request::read_input(2000, 2);
    const Bytes good = read_reply(1, 4, {10, 20});
    Bytes bad_crc = good;
    bad_crc.back() ^= 0xFF;
    const Bytes other_slave = read_reply(2, 4, {10, 20});
    const Bytes other_function = read_reply(1, 3, {10, 20});
    // A read request of another master on the line: 8 bytes, unlike a read reply's length.
    const Bytes read_request = request_bytes(7, Request::read_holding(1000, 10));
    const Bytes garbage{0xAA, 0xBB, 0xCC};
    Bytes long_run(100);
    for (std::size_t i = 0; i < long_run.size(); ++i) long_run[i] = static_cast<std::uint8_t>(0x20 + i);
    struct Case {
        const char* name;
        Bytes before;      // written in one piece with the reply
        std::string text;  // the one Warn record of the call
    };
    const std::vector<Case> cases{
        {"a reply whose checksum is wrong", bad_crc,
         "discarded bytes that are not the awaited reply, 9 bytes holding 0 frames: " + debug_fmt::hex_list(bad_crc)},
        {"a reply from another slave id", other_slave,
         "discarded bytes that are not the awaited reply, 9 bytes holding 1 frame: " + debug_fmt::hex_list(other_slave)},
        {"a reply of another function", other_function,
         "discarded bytes that are not the awaited reply, 9 bytes holding 1 frame: " +
             debug_fmt::hex_list(other_function)},
        {"garbage", garbage, "discarded bytes that are not the awaited reply, 3 bytes holding 0 frames: [aa, bb, cc]"},
        {"garbage, then two frames", joined({garbage, other_slave, other_function}),
         "discarded bytes that are not the awaited reply, 21 bytes holding 2 frames: " +
             debug_fmt::hex_list(joined({garbage, other_slave, other_function}))},
        {"a read request among garbage", joined({garbage, read_request, garbage}),
         "discarded bytes that are not the awaited reply, 14 bytes holding 1 frame: " +
             debug_fmt::hex_list(joined({garbage, read_request, garbage}))},
        {"a long run: its first 64 bytes are shown", joined({long_run, other_slave}),
         "discarded bytes that are not the awaited reply, 109 bytes holding 1 frame: " +
             debug_fmt::hex_list(Bytes(long_run.begin(), long_run.begin() + 64)).insert(64 * 4 - 1, ", ...")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        auto values = exchange(link, modbus_read_input_registers(link.connection, 2000, 2), request_bytes(1, request),
                               joined({c.before, good}));
        ASSERT_TRUE(values.ok()) << values.error().message();
        EXPECT_EQ(values.value(), (std::vector<std::uint16_t>{10, 20}));
        EXPECT_EQ(discard_warnings(link), std::vector<std::string>{c.text});
    }
}

// A long run that comes a few bytes at a time: the client keeps only the bytes a reply may still
// begin in, and the frames among those it drops are counted all the same.
TEST_F(ModbusLink, FramesAmongBytesDroppedAFewAtATimeAreCounted) {
    Link link;
    const Request request = Request::read_input(2000, 2);
    const Bytes other_slave = read_reply(2, 4, {10, 20});
    InFlight call(modbus_read_input_registers(link.connection, 2000, 2));
    EXPECT_EQ(link.peer.read(8), request_bytes(1, request));
    link.peer.write_slowly(joined({Bytes(300, 0x41), other_slave, Bytes(300, 0x41)}));
    link.peer.write(read_reply(1, 4, {10, 20}));
    auto values = call.outcome("the reply after a long run sent a byte at a time");
    ASSERT_TRUE(values.ok()) << values.error().message();
    EXPECT_EQ(discard_warnings(link),
              std::vector<std::string>{"discarded bytes that are not the awaited reply, 609 bytes holding 1 frame: " +
                                       debug_fmt::hex_list(Bytes(64, 0x41)).insert(64 * 4 - 1, ", ...")});
}

TEST_F(ModbusLink, ABabblingLineGetsAFewRecordsASecondAndTheRestIsCounted) {
    // Every call finds line noise before its reply. The records stop after a few; the next one
    // that may go out says how many were held back and what they counted. (The 20 calls must fit
    // in one second of records; a machine too busy for that makes the attempt show nothing, and
    // it is made again.)
    const Bytes noise(100, 0xAA);
    const Bytes good = read_reply(1, 4, {10, 20});
    const std::string one_call =
        "discarded bytes that are not the awaited reply, 100 bytes holding 0 frames: " +
        debug_fmt::hex_list(Bytes(64, 0xAA)).insert(64 * 4 - 1, ", ...");
    attempt_until_conclusive([&](Attempt&) {
        Link link;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            auto values = exchange(link, modbus_read_input_registers(link.connection, 2000, 2),
                                   request_bytes(1, Request::read_input(2000, 2)), joined({noise, good}));
            EXPECT_TRUE(values.ok()) << values.error().message();
            if (!values.ok()) return true;
        }
        if (std::chrono::steady_clock::now() - started >= 900ms) return false;
        EXPECT_EQ(discard_warnings(link), std::vector<std::string>(kDiscardRecordsPerSecond, one_call));

        std::this_thread::sleep_for(1s);
        auto values = exchange(link, modbus_read_input_registers(link.connection, 2000, 2),
                               request_bytes(1, Request::read_input(2000, 2)), joined({noise, good}));
        EXPECT_TRUE(values.ok()) << values.error().message();
        const std::size_t held = 20 - kDiscardRecordsPerSecond;
        EXPECT_EQ(discard_warnings(link),
                  (std::vector<std::string>{"held back " + std::to_string(held) + " records of discarded bytes, " +
                                                std::to_string(held * 100) + " bytes holding 0 frames",
                                            one_call}));
        return true;
    });
}

TEST_F(ModbusLink, FramesDiscardedByACallThatIsCancelledAreLogged) {
    // The hand answers with a broken checksum only: the call waits until it is cancelled, and the
    // record of what it threw away is there when it ends.
    Link link;
    Bytes bad_crc = read_reply(1, 4, {1, 2, 3, 4, 5, 6});
    bad_crc.back() ^= 0xFF;
    std::promise<runtime::TaskOutcome<Result<std::vector<std::uint16_t>>>> done;
    auto outcome = done.get_future();
    auto task = runtime::spawn_cancellable(modbus_read_input_registers(link.connection, 2000, 6),
                                           [&done](auto o) { done.set_value(std::move(o)); });
    EXPECT_EQ(link.peer.read(8), request_bytes(1, Request::read_input(2000, 6)));
    link.peer.write(bad_crc);
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
    task.cancel();
    ASSERT_EQ(outcome.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_EQ(discard_warnings(link),
              std::vector<std::string>{"discarded bytes that are not the awaited reply, 17 bytes holding 0 frames: " +
                                       debug_fmt::hex_list(bad_crc)});
}

// ---- the guard's bound, and a reply that follows the late reply ------------------------------

TEST_F(ModbusLink, TheGuardAfterACancelledReadGivesUpOnALineThatNeverFallsQuiet) {
    // Noise every 50 ms keeps the line from ever being quiet for the guard time. The next request
    // waits at most a second, or the time a longest reply takes at the line's rate when that is
    // longer (256 bytes of 10 bits: 2.13 s at 1200 baud); then what came is dropped and it goes.
    struct Case {
        const char* name;
        std::uint32_t baud;
        std::chrono::milliseconds noise_for;  // 0: until the request has gone out
        std::chrono::milliseconds bound;
    };
    const std::vector<Case> cases{
        {"noise for 2.5 s", 115200, 2500ms, 1000ms},
        {"noise that does not stop", 115200, 0ms, 1000ms},
        {"noise that does not stop, at 1200 baud", 1200, 0ms, 2134ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attempt_until_conclusive([&](Attempt&) {
            Link link(1, c.baud);
            abandon(link, 2000, 6);
            // The noise thread notes the longest the line went without noise: a machine that
            // held it up for the guard time let the request go out early, as it should.
            std::atomic<bool> stop{false};
            std::mutex gaps_mutex;
            std::chrono::steady_clock::duration longest_gap{};
            std::chrono::steady_clock::time_point last_noise;
            std::thread noise([&] {
                const auto until = std::chrono::steady_clock::now() + c.noise_for;
                while (!stop && (c.noise_for.count() == 0 || std::chrono::steady_clock::now() < until)) {
                    link.peer.write({0x00, 0xFF, 0x55});
                    {
                        std::lock_guard<std::mutex> lock(gaps_mutex);
                        const auto now = std::chrono::steady_clock::now();
                        if (last_noise != std::chrono::steady_clock::time_point{}) {
                            longest_gap = std::max(longest_gap, now - last_noise);
                        }
                        last_noise = now;
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
            const auto started = std::chrono::steady_clock::now();
            auto future = std::async(std::launch::async, [&] {
                return run_blocking(modbus_read_input_registers(link.connection, 2012, 6));
            });
            const Bytes request = request_bytes(1, Request::read_input(2012, 6));
            Bytes sent = link.peer.read(request.size(), c.bound + 700ms);
            const auto arrived = std::chrono::steady_clock::now();
            const auto waited = arrived - started;
            bool held_up = false;
            {
                std::lock_guard<std::mutex> lock(gaps_mutex);
                held_up = longest_gap >= kOwedReplyGuard ||
                          (last_noise != std::chrono::steady_clock::time_point{} && arrived - last_noise >= kOwedReplyGuard &&
                           waited < c.bound);
            }
            stop = true;
            noise.join();
            if (sent.empty()) {
                ADD_FAILURE() << "no request within " << (c.bound + 700ms).count() << " ms";
                sent = link.peer.read(request.size());  // it goes out once the line is quiet
            } else if (!held_up) {
                EXPECT_GE(waited, c.bound - 20ms);
                EXPECT_LT(waited, c.bound + 500ms);
            }
            EXPECT_EQ(sent, request);
            answer_six_sevens(link, future);
            if (held_up) return false;
            const auto warnings = discard_warnings(link);
            EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                                "the line did not fall quiet within " + debug_fmt::duration(c.bound) +
                                    " after a cancelled request: the next request goes out"),
                      warnings.end())
                << ::testing::PrintToString(warnings);
            return true;
        });
    }
}

TEST_F(ModbusLink, AFrameOfTheCancelledShapeIsNamedByWhetherACallOfThatShapeTookOneSinceTheCancel) {
    // The hand answers in order: the reply owed to the cancelled read comes first, the reply to the
    // next read after it. The next read has the cancelled one's shape (same function, same register
    // count), so nothing on the line tells the two replies apart. When the late reply comes before
    // the next request goes out, it is dropped as what it is. When the line stays quiet for the
    // guard time, the next request goes out first and takes the late reply (no master can avoid
    // that); its own reply follows, and is dropped between calls or while a read of another
    // register count waits. Then a call of the cancelled shape has taken a frame, and the one
    // dropped may be its own reply: the record must say that the read before likely took the late
    // reply, not that the late reply was discarded.
    enum class OwnReply {
        AnswersTheNextRequest,       // the late reply came before the next request went out
        BeforeTheFollowingRequest,   // found before the following request goes out
        WhileTheFollowingReadWaits,  // comes with the reply to the following read
    };
    const Bytes late = read_reply(1, 4, {1, 2, 3, 4, 5, 6});
    const Bytes own = read_reply(1, 4, {7, 7, 7, 7, 7, 7});
    const Bytes voltage_reply = read_reply(1, 4, {1200});
    const std::string late_record = "discarded the late reply to a cancelled request: ";
    const std::string second_record =
        "discarded a second reply to the previous request (the first one, taken for it, was likely the late reply to "
        "a cancelled request): ";
    struct Case {
        const char* name;
        OwnReply own_reply;
        std::vector<std::uint16_t> next_read_gets;
        std::string record;  // the one discard record of the three calls
    };
    const std::vector<Case> cases{
        {"the late reply comes before the next request", OwnReply::AnswersTheNextRequest, {7, 7, 7, 7, 7, 7},
         late_record + debug_fmt::hex_list(late)},
        {"the next read takes the late reply; its own comes before the following request",
         OwnReply::BeforeTheFollowingRequest, {1, 2, 3, 4, 5, 6}, second_record + debug_fmt::hex_list(own)},
        {"the next read takes the late reply; its own comes while a read of another shape waits",
         OwnReply::WhileTheFollowingReadWaits, {1, 2, 3, 4, 5, 6}, second_record + debug_fmt::hex_list(own)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        abandon(link, 2000, 6);
        const bool late_first = c.own_reply == OwnReply::AnswersTheNextRequest;
        if (late_first) {
            link.peer.write(late);
            link.peer.wait_unread(late.size());
        }
        // The next read goes out once the late reply has come, or after the guard time.
        auto taken = exchange(link, modbus_read_input_registers(link.connection, 2012, 6),
                              request_bytes(1, Request::read_input(2012, 6)), late_first ? own : late);
        ASSERT_TRUE(taken.ok()) << taken.error().message();
        EXPECT_EQ(taken.value(), c.next_read_gets);
        if (c.own_reply == OwnReply::BeforeTheFollowingRequest) {
            link.peer.write(own);
            link.peer.wait_unread(own.size());
        }
        auto voltage = exchange(link, modbus_read_input_register(link.connection, 2024),
                                request_bytes(1, Request::read_input(2024, 1)),
                                c.own_reply == OwnReply::WhileTheFollowingReadWaits ? joined({own, voltage_reply})
                                                                                    : voltage_reply);
        ASSERT_TRUE(voltage.ok()) << voltage.error().message();
        EXPECT_EQ(voltage.value(), 1200);
        EXPECT_EQ(discard_warnings(link), std::vector<std::string>{c.record});
    }
}

// A frame that holds another complete frame in its tail, in a long run that comes a few bytes at a
// time: the client drops the oldest bytes as new ones come (it keeps the 256 a reply may still
// begin in), so the outer frame and its tail are dropped by different steps. The outer frame is
// counted once, and its tail is not counted again.
TEST_F(ModbusLink, AFrameHoldingAFrameInItsTailIsCountedOnceAcrossTheTrim) {
    // The inner frame, a reply of slave 3, ends the data of a reply of slave 2, whose checksum
    // follows it.
    const Bytes inner = read_reply(3, 4, {0x1111, 0x2222});
    Bytes body{0x02, 0x04, static_cast<std::uint8_t>(1 + inner.size()), 0x41};
    body.insert(body.end(), inner.begin(), inner.end());
    const Bytes outer = with_crc(body);
    ASSERT_EQ(outer.size(), 15u);
    struct Case {
        std::size_t piece;  // bytes per write
        std::size_t after;  // bytes of noise after the outer frame
    };
    // With 300 bytes after it the outer frame is long gone when the reply comes; with 250 and 245
    // the reply comes while its tail is still among the bytes kept.
    for (const auto& c : {Case{1, 300}, Case{3, 250}, Case{7, 245}}) {
        SCOPED_TRACE("pieces of " + std::to_string(c.piece) + ", " + std::to_string(c.after) + " bytes after it");
        Link link;
        InFlight call(modbus_read_input_registers(link.connection, 2000, 2));
        EXPECT_EQ(link.peer.read(8), request_bytes(1, Request::read_input(2000, 2)));
        const Bytes run = joined({Bytes(300, 0x41), outer, Bytes(c.after, 0x41)});
        for (std::size_t at = 0; at < run.size(); at += c.piece) {
            link.peer.write(Bytes(run.begin() + static_cast<std::ptrdiff_t>(at),
                                  run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), at + c.piece))));
            std::this_thread::sleep_for(1ms);
        }
        link.peer.write(read_reply(1, 4, {10, 20}));
        auto values = call.outcome("the reply after the run");
        ASSERT_TRUE(values.ok()) << values.error().message();
        EXPECT_EQ(values.value(), (std::vector<std::uint16_t>{10, 20}));
        EXPECT_EQ(discard_warnings(link),
                  std::vector<std::string>{"discarded bytes that are not the awaited reply, " +
                                           std::to_string(run.size()) + " bytes holding 1 frame: " +
                                           debug_fmt::hex_list(Bytes(64, 0x41)).insert(64 * 4 - 1, ", ...")});
    }
}

}  // namespace
}  // namespace qn::modbus
