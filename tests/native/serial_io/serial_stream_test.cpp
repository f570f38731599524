// Serial streams on a pseudo-terminal: the read loop feeding its parser copy, writes through the
// slot, open failures, the end of the stream, a newer start taking the port over, and the
// dispatch task each start adds.
//
// Every wait for something that must happen is bounded by a deadline far longer than it can
// take on a loaded machine (kPatience) and ends as soon as it happens; fixed short windows only
// check that something does not happen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "proto/dispatch.hpp"
#include "proto/msg_builder.hpp"
#include "runtime/cancellable_task.hpp"
#include "serial/serial_stream.hpp"
#include "runtime/test_support.hpp"

using namespace qn;
using namespace std::chrono_literals;
namespace kit_pb = qn_device_sdk::generated::edu_proto;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kPortTarget = "qn_device_sdk::serial::serialport";
constexpr std::string_view kWriteTarget = "qn_device_sdk::python::py_serial";
constexpr std::chrono::seconds kPatience{60};

struct Pty {
    int master = -1;
    std::string slave_name;
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::close(slave);
        slave_name = name;
    }
    ~Pty() { close_master(); }
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void write_all(const Bytes& data) const {
        std::size_t at = 0;
        while (at < data.size()) {
            const ssize_t n = ::write(master, data.data() + at, data.size() - at);
            if (n <= 0) throw std::runtime_error("pty write");
            at += static_cast<std::size_t>(n);
        }
    }
    // Everything the port sends within `wait`.
    Bytes read_for(std::chrono::milliseconds wait) const { return read_up_to(SIZE_MAX, wait); }
    // The first `n` bytes the port sends (fewer only when they do not come within `limit`).
    Bytes read_exactly(std::size_t n, std::chrono::milliseconds limit = kPatience) const {
        return read_up_to(n, limit);
    }

private:
    Bytes read_up_to(std::size_t n, std::chrono::milliseconds limit) const {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buf[512];
            const ssize_t n_read = ::read(master, buf, std::min(sizeof buf, n - out.size()));
            if (n_read > 0) out.insert(out.end(), buf, buf + n_read);
        }
        return out;
    }
};

template <typename T>
T run(asio::awaitable<T> body) {
    // Owned by the completion too: it may come after a wait that gave up.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    runtime::spawn_cancellable(std::move(body), [done](runtime::TaskOutcome<T> outcome) {
        if (outcome.index() == 0) {
            done->set_value(std::move(std::get<0>(outcome)));
        } else if (outcome.index() == 1) {
            done->set_exception(std::get<1>(outcome));
        } else {
            done->set_exception(std::make_exception_ptr(std::runtime_error("body cancelled")));
        }
    });
    if (result.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("body hung");
    return result.get();
}

void run_void(asio::awaitable<void> body) {
    run([](asio::awaitable<void> b) -> asio::awaitable<int> {
        co_await std::move(b);
        co_return 0;
    }(std::move(body)));
}

// A SensorApp frame from the sensor module carrying AFE record `seq`.
Bytes afe_frame(std::uint32_t seq) {
    static const proto::MsgBuilder builder(proto::MsgType::Kesto);
    kit_pb::SensorApp m;
    m.mutable_afe_data()->set_seq_num(seq);
    m.mutable_afe_data()->add_channel_adc_value(std::string("\x00\x00\x01", 3));
    Bytes payload(m.ByteSizeLong());
    m.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
    return builder.build_frame(payload, 3, 1);
}

// Sequence numbers of the AFE records that dispatch tasks routed, in routing order.
struct SeqLog {
    std::mutex mutex;
    std::vector<std::uint32_t> seqs;
    void add(std::uint32_t seq) {
        std::lock_guard<std::mutex> g(mutex);
        seqs.push_back(seq);
    }
    std::vector<std::uint32_t> wait_for(std::size_t count, std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(mutex);
                if (seqs.size() >= count) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard<std::mutex> g(mutex);
        return seqs;
    }
};

// Counts the AFE records that dispatch tasks route, by sequence number.
struct RoutedAfe : SeqLog {
    RoutedAfe() {
        proto::set_dispatch_handlers(proto::DispatchHandlers{});
        proto::update_dispatch_handlers([this](proto::DispatchHandlers& h) {
            h.store_afe_sample = [this](const kit_pb::AfeData& d) { add(d.seq_num()); };
        });
    }
    ~RoutedAfe() { proto::set_dispatch_handlers(proto::DispatchHandlers{}); }
};

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// Waits until `done()` holds, for at most kPatience; what is waited for is checked after.
void wait_until(const std::function<bool()>& done) { runtime::test::eventually(done, kPatience); }

// Lines taken from the capture and not yet waited for.
std::vector<test::LogLine> g_seen_lines;

// Forgets every line logged so far, so that a wait that follows sees only newer ones.
void forget_lines() {
    test::capture_sink().take();
    g_seen_lines.clear();
}

// Succeeds once one of `messages` is logged; a failure lists the lines that came instead.
testing::AssertionResult wait_for_any_line(const std::vector<std::string>& messages,
                                           std::chrono::milliseconds limit = kPatience) {
    auto& seen = g_seen_lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& l : test::capture_sink().take()) seen.push_back(l);
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (std::find(messages.begin(), messages.end(), it->message) != messages.end()) {
                seen.erase(it);
                return testing::AssertionSuccess();
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    auto failure = testing::AssertionFailure() << "none of";
    for (const auto& m : messages) failure << " \"" << m << "\"";
    failure << " was logged; lines logged instead:";
    for (const auto& l : seen) failure << "\n  " << l;
    return failure;
}

testing::AssertionResult wait_for_line(const std::string& message, std::chrono::milliseconds limit = kPatience) {
    return wait_for_any_line({message}, limit);
}

// The last record of a loop whose pseudo-terminal was closed by the device's side. The kernel
// closes the line in two steps: it marks the other side closed, when a read fails with EIO, and
// then hangs the line up, when a read reports the end of the stream. A read that falls between
// the two (often, while other processes open and close terminals) logs the read error.
testing::AssertionResult wait_for_closed_line_end() {
    return wait_for_any_line(
        {"listen_serial_stream, end of loop", "failed to read from serial port: Input/output error"});
}

class SerialStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::capture_sink();
        log::set_max_level(log::LevelFilter::Debug);
        forget_lines();
    }

    // A test ends once every read loop it started has ended, its records with it (a loop of a
    // test whose line has closed may otherwise log its end among the next test's records). Each
    // loop's dispatch task is the one receiver it adds to its parser, and drops it only after the
    // loop has ended.
    void TearDown() override {
        for (const auto& parser : watched_) {
            wait_until([&] { return parser.receiver_count() == 0; });
            EXPECT_EQ(parser.receiver_count(), 0u) << "a read loop of the test did not end";
        }
    }

    // Starts `state` into a fresh clone of `parser`, as the Python call does.
    Result<void> start(const serial::SerialStreamState& state, const proto::ChannelMsgParser& parser) {
        watch(parser);
        return run(serial::start_data_stream(state.port_name, state.baudrate, state.port, parser.clone()));
    }
    // Waits at the test's end for the loops that feed `parser` (or a clone of it).
    void watch(const proto::ChannelMsgParser& parser) { watched_.push_back(parser.clone()); }

private:
    std::vector<proto::ChannelMsgParser> watched_;
};

}  // namespace

TEST_F(SerialStreamTest, BytesReadReachTheParserAndItsDispatchTask) {
    RoutedAfe routed;
    Pty pty;
    auto state = serial::new_serial_stream(pty.slave_name, 115200);
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    ASSERT_TRUE(start(state, parser).ok());
    EXPECT_TRUE(wait_for_line("Connected to port: " + pty.slave_name));

    // Frames cut at arbitrary points, and more than one read's worth of bytes at once.
    Bytes stream;
    for (std::uint32_t s = 1; s <= 300; ++s) {
        const Bytes f = afe_frame(s);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (std::size_t at = 0; at < stream.size(); at += 1500) {
        pty.write_all(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 1500))));
    }
    EXPECT_EQ(routed.wait_for(300), range(1, 300));
}

TEST_F(SerialStreamTest, WritesGoOutUnchangedOnlyOnceThePortIsOpen) {
    Pty pty;
    auto state = serial::new_serial_stream(pty.slave_name, 9600);
    run_void(serial::write_data(state.port, {1, 2, 3}));
    run_void(serial::write_data(state.port, {}));
    auto lines = test::lines_of(test::capture_sink().take(), kWriteTarget);
    ASSERT_EQ(lines.size(), 1u) << "empty data is not a dropped write";
    EXPECT_EQ(lines[0], (test::LogLine{log::Level::Warn, std::string(kWriteTarget),
                                       "Serial port is not open, 3 bytes not written"}));

    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    ASSERT_TRUE(start(state, parser).ok());
    EXPECT_TRUE(pty.read_for(100ms).empty()) << "the dropped bytes were not kept for later";
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    run_void(serial::write_data(state.port, all));
    EXPECT_EQ(pty.read_exactly(all.size()), all);
    EXPECT_TRUE(pty.read_for(100ms).empty());
}

TEST_F(SerialStreamTest, ConcurrentWritesAreNeverInterleaved) {
    Pty pty;
    auto state = serial::new_serial_stream(pty.slave_name, 9600);
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    ASSERT_TRUE(start(state, parser).ok());
    constexpr int kWrites = 40;
    constexpr std::size_t kLen = 300;
    // Shared with the writes' completions, which may run after the last byte has been read.
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int w = 0; w < kWrites; ++w) {
        runtime::spawn_cancellable(serial::write_data(state.port, Bytes(kLen, static_cast<std::uint8_t>(w))),
                                   [finished](auto) { finished->fetch_add(1); });
    }
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (got.size() < kWrites * kLen && std::chrono::steady_clock::now() < deadline) {
        auto more = pty.read_for(50ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), kWrites * kLen);
    for (std::size_t at = 0; at < got.size(); at += kLen) {
        for (std::size_t i = 1; i < kLen; ++i) ASSERT_EQ(got[at + i], got[at]) << "write cut at " << at + i;
    }
    wait_until([&] { return finished->load() >= kWrites; });
    EXPECT_EQ(finished->load(), kWrites);
}

TEST_F(SerialStreamTest, OpenFailureIsReportedAndLeavesNothingRunning) {
    RoutedAfe routed;
    auto state = serial::new_serial_stream("/dev/tty-no-such-device", 9600);
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    auto r = start(state, parser);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to open serial port: No such file or directory");
    for (const auto& line : test::lines_of(test::capture_sink().take(), kPortTarget)) {
        EXPECT_EQ(line.message.find("tty-no-such-device"), std::string::npos) << "an open failure is not logged";
    }
    // No dispatch task was left behind for this parser.
    auto clone = parser.clone();
    clone.receive_data(afe_frame(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(routed.wait_for(0).empty());
}

TEST_F(SerialStreamTest, EndOfStreamEndsTheLoopAfterEveryMessageIsRoutedAndWritesLogTheirError) {
    RoutedAfe routed;
    auto pty = std::make_unique<Pty>();
    auto state = serial::new_serial_stream(pty->slave_name, 9600);
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    ASSERT_TRUE(start(state, parser).ok());
    for (std::uint32_t s = 1; s <= 50; ++s) pty->write_all(afe_frame(s));
    EXPECT_EQ(routed.wait_for(50), range(1, 50));
    pty->close_master();
    EXPECT_TRUE(wait_for_closed_line_end());
    run_void(serial::write_data(state.port, {0x51}));
    EXPECT_TRUE(wait_for_line("Failed to write to serial port: Input/output error"));
    // The dispatch task this start added ends with its loop (dropping its receiver): later
    // messages fed to the parser are not routed by it.
    wait_until([&] { return parser.receiver_count() == 0; });
    ASSERT_EQ(parser.receiver_count(), 0u);
    auto clone = parser.clone();
    clone.receive_data(afe_frame(99));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(routed.wait_for(51, 0ms), range(1, 50));
}

TEST_F(SerialStreamTest, ANewerStartTakesThePortOverFromTheOlderLoop) {
    RoutedAfe routed;
    Pty pty;
    auto state = serial::new_serial_stream(pty.slave_name, 9600);
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    ASSERT_TRUE(start(state, parser).ok());
    ASSERT_TRUE(start(state, parser).ok());
    // The older loop was stopped before the newer one started reading.
    EXPECT_TRUE(wait_for_line("listen_serial_stream, end of loop"));
    for (std::uint32_t s = 1; s <= 200; ++s) pty.write_all(afe_frame(s));
    // Every record arrives once: one loop reads the device, one dispatch task routes.
    routed.wait_for(200);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(routed.wait_for(201, 0ms), range(1, 200));
    // Writes go to the newer descriptor.
    run_void(serial::write_data(state.port, {9, 8, 7}));
    EXPECT_EQ(pty.read_exactly(3), (Bytes{9, 8, 7}));
    EXPECT_TRUE(pty.read_for(100ms).empty());
}

// A frame the older loop had only begun to read when a newer start stopped it is completed by
// the newer loop: a restart in the middle of a stream loses nothing. Cuts inside the header
// prefix, the rest of the header, the payload and the checksum.
TEST_F(SerialStreamTest, AFrameCutByANewerStartIsCompletedByTheNewerLoop) {
    const Bytes second = afe_frame(2);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{9}, second.size() / 2, second.size() - 1}) {
        SCOPED_TRACE(cut);
        RoutedAfe routed;
        Pty pty;
        auto state = serial::new_serial_stream(pty.slave_name, 9600);
        proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
        ASSERT_TRUE(start(state, parser).ok());
        Bytes first_part = afe_frame(1);
        first_part.insert(first_part.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(cut));
        pty.write_all(first_part);
        ASSERT_EQ(routed.wait_for(1), range(1, 1));
        // Every byte written so far has been read by the older loop.
        const int watcher = ::open(pty.slave_name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watcher, 0);
        int pending = -1;
        wait_until([&] { return ::ioctl(watcher, FIONREAD, &pending) == 0 && pending == 0; });
        ::close(watcher);
        ASSERT_EQ(pending, 0);

        ASSERT_TRUE(start(state, parser).ok());
        Bytes rest(second.begin() + static_cast<std::ptrdiff_t>(cut), second.end());
        const Bytes third = afe_frame(3);
        rest.insert(rest.end(), third.begin(), third.end());
        pty.write_all(rest);
        EXPECT_EQ(routed.wait_for(3), range(1, 3));
    }
}

// The dispatch task of a producer routes everything published before the producer's end, even
// when the end signal is already there when it starts, and then ends.
TEST(DispatchUntil, RoutesWhatTheProducerPublishedThenEnds) {
    RoutedAfe routed;
    proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
    auto receiver = parser.subscribe();
    auto [end_tx, end_rx] = runtime::oneshot::channel<std::monostate>();
    for (std::uint32_t s = 1; s <= 100; ++s) parser.receive_data(afe_frame(s));
    end_tx.send(std::monostate{});
    run_void(proto::dispatch_parsed_messages_until(std::move(receiver), std::move(end_rx)));
    EXPECT_EQ(routed.wait_for(100, 0ms), range(1, 100));
}

namespace {

// Routes AFE records like RoutedAfe, but the routing of record `hold` waits until release() is
// called: the dispatch task of the loop that read it is held up there.
struct HeldAfe : SeqLog {
    std::promise<void> released;
    std::shared_future<void> go = released.get_future().share();
    explicit HeldAfe(std::uint32_t hold) {
        proto::set_dispatch_handlers(proto::DispatchHandlers{});
        proto::update_dispatch_handlers([this, hold](proto::DispatchHandlers& h) {
            h.store_afe_sample = [this, hold](const kit_pb::AfeData& d) {
                add(d.seq_num());
                if (d.seq_num() == hold) go.wait_for(kPatience);
            };
        });
    }
    ~HeldAfe() {
        release();
        proto::set_dispatch_handlers(proto::DispatchHandlers{});
    }
    void release() {
        if (!done) released.set_value();
        done = true;
    }
    bool done = false;
};

asio::awaitable<runtime::AsyncMutex::Guard> lock_slot(std::shared_ptr<serial::SerialWriterSlot> slot) {
    co_return co_await slot->mutex.lock();
}

}  // namespace

// A restart that is cancelled never leaves the stream without a reader. Cancelled while it waits
// for the slot (a write holds it), it changes nothing: the older loop reads on. Cancelled once it
// has stopped the older loop (here while that loop's dispatch task is still routing), it
// completes the takeover: the newer loop reads.
TEST_F(SerialStreamTest, ACancelledRestartLeavesAReaderRunning) {
    for (const bool while_taking_over : {false, true}) {
        SCOPED_TRACE(while_taking_over ? "cancelled while taking over" : "cancelled while waiting for the slot");
        if (while_taking_over) {
            // The first pass's loop ends when its line closes: its end must not be taken below
            // for the end of the loop that this pass's restart stops.
            ASSERT_TRUE(wait_for_closed_line_end());
            forget_lines();
        }
        HeldAfe routed(1);
        Pty pty;
        auto state = serial::new_serial_stream(pty.slave_name, 9600);
        proto::ChannelMsgParser parser("kit", proto::MsgType::Kesto);
        // The restart feeds another parser, so that its channel shows which loop reads.
        proto::ChannelMsgParser restart_parser("kit", proto::MsgType::Kesto);
        ASSERT_TRUE(start(state, parser).ok());
        ASSERT_TRUE(wait_for_line("Connected to port: " + pty.slave_name));

        std::optional<runtime::AsyncMutex::Guard> held_slot;
        if (while_taking_over) {
            pty.write_all(afe_frame(1));  // its routing waits for release()
            ASSERT_EQ(routed.wait_for(1), range(1, 1));
        } else {
            held_slot.emplace(run(lock_slot(state.port)));
        }

        // Shared with the restart's completion, which a test that stops early does not wait for.
        auto restart_cancelled = std::make_shared<std::promise<bool>>();
        auto cancelled = restart_cancelled->get_future();
        watch(restart_parser);
        auto restart = runtime::spawn_cancellable(
            serial::start_data_stream(state.port_name, state.baudrate, state.port, restart_parser.clone()),
            [restart_cancelled](runtime::TaskOutcome<Result<void>> outcome) {
                restart_cancelled->set_value(std::holds_alternative<runtime::Cancelled>(outcome));
            });
        ASSERT_TRUE(wait_for_line("Connected to port: " + pty.slave_name));
        if (while_taking_over) {
            // The restart has stopped the older loop and waits for its dispatch task.
            ASSERT_TRUE(wait_for_line("listen_serial_stream, end of loop"));
        }
        std::this_thread::sleep_for(100ms);
        restart.cancel();
        ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << "the cancelled restart did not end";
        EXPECT_TRUE(cancelled.get());
        routed.release();
        held_slot.reset();

        // Whichever loop reads now, the device's frames reach the parser, each once.
        const std::uint32_t first = while_taking_over ? 2 : 1;
        for (std::uint32_t s = first; s <= 30; ++s) pty.write_all(afe_frame(s));
        EXPECT_EQ(routed.wait_for(30), range(1, 30));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(routed.wait_for(31, 0ms), range(1, 30));
        // The dispatch task of the loop that reads is the one subscribed: the older loop's when
        // the restart changed nothing, else the newer one's.
        wait_until([&] { return parser.receiver_count() + restart_parser.receiver_count() == 1; });
        EXPECT_EQ(parser.receiver_count(), while_taking_over ? 0u : 1u);
        EXPECT_EQ(restart_parser.receiver_count(), while_taking_over ? 1u : 0u);
        // Writes reach the device.
        run_void(serial::write_data(state.port, {9, 8, 7}));
        EXPECT_EQ(pty.read_exactly(3), (Bytes{9, 8, 7}));
    }
}
