// The TCP client against a loopback server: connect, send, the read loop and its data channel,
// the lock order, and the log records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "core/log_buffer.hpp"
#include "runtime/test_support.hpp"
#include "utils/tcp_client.hpp"

namespace {

using namespace std::chrono_literals;
using qn::Result;
using qn::log::Level;
using qn::runtime::test::eventually;
using qn::runtime::test::run_blocking;
using qn::runtime::test::value_of;
using qn::test::LogLine;
using namespace qn::utils;

constexpr std::string_view kTarget = "qn_device_sdk::utils::tcp_client";

std::vector<LogLine> tcp_lines() { return qn::test::lines_of(qn::test::capture_sink().take(), kTarget); }

bool has_line(const std::vector<LogLine>& lines, Level level, const std::string& text) {
    for (const auto& l : lines) {
        if (l.level == level && l.message == text) return true;
    }
    return false;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Server {
    int fd = -1;
    std::uint16_t port = 0;

    // `receive_buffer` > 0 fixes the receive buffer of the connections accepted here (no growth).
    explicit Server(int backlog = 8, int receive_buffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Server() { ::close(fd); }

    bool pending(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
    int accept(std::chrono::milliseconds wait = qn::runtime::test::kPatience) const {
        if (!pending(wait)) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

struct Conn {
    int fd = -1;
    explicit Conn(int f) : fd(f) {}
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    void send_all(const std::vector<std::uint8_t>& bytes) const {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }
    // True once bytes from the client are waiting to be read.
    bool readable(std::chrono::milliseconds wait = qn::runtime::test::kPatience) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
    std::size_t receive_buffer() const {
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
        return static_cast<std::size_t>(size);
    }
    // Bytes sent here that the client has not acknowledged yet: once none are left, every byte
    // sent is in the client's receive queue.
    int unacknowledged() const {
        int n = -1;
        return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
    }
    std::vector<std::uint8_t> read_exact(std::size_t n, std::chrono::milliseconds wait = qn::runtime::test::kPatience) const {
        std::vector<std::uint8_t> out(n);
        std::size_t got = 0;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
};

asio::ip::address loopback() { return asio::ip::make_address("127.0.0.1"); }

std::uint16_t unused_port() {
    Server s;
    return s.port;  // closed again when `s` goes: nothing listens there afterwards
}

asio::awaitable<Result<void>> connect_locked(SharedTcpClient client) {
    qn::log::RecordBuffer records;
    Result<void> result;
    {
        auto guard = co_await client->mutex.lock();
        result = co_await client->client.connect(records);
    }
    qn::log::dispatch_all(records.take());
    co_return result;
}

// What connect_subscribed gave: the receiver, or the error text.
struct Subscribed {
    std::optional<TcpDataReceiver> receiver;
    std::string error;
};

asio::awaitable<Subscribed> connect_subscribed_locked(SharedTcpClient client) {
    qn::log::RecordBuffer records;
    Subscribed out;
    {
        auto guard = co_await client->mutex.lock();
        auto result = co_await client->client.connect_subscribed(records);
        if (result.ok()) {
            out.receiver.emplace(std::move(result).value());
        } else {
            out.error = result.error().message();
        }
    }
    qn::log::dispatch_all(records.take());
    co_return out;
}

// The receivers by which a test waits for the end of the read loops it started.
class LoopWatch {
public:
    void add(TcpDataReceiver rx) {
        std::lock_guard<std::mutex> lock(mutex_);
        channels_.push_back(std::move(rx));
    }
    std::vector<TcpDataReceiver> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(channels_, {});
    }

private:
    std::mutex mutex_;
    std::vector<TcpDataReceiver> channels_;
};

// connect_locked that also hands `watch` a receiver of the channel the new connection's read loop
// publishes on (subscribed under the slot lock with the connect, so that it belongs to that
// connection whatever an earlier loop does meanwhile). The channel ends when that loop has ended,
// after its last record.
asio::awaitable<Result<void>> connect_watched(SharedTcpClient client, std::shared_ptr<LoopWatch> watch) {
    qn::log::RecordBuffer records;
    Result<void> result;
    {
        auto guard = co_await client->mutex.lock();
        auto subscribed = co_await client->client.connect_subscribed(records);
        if (subscribed.ok()) {
            watch->add(std::move(subscribed).value());
        } else {
            result = subscribed.error();
        }
    }
    // The watch's own subscription is no record of the test.
    auto taken = records.take();
    const auto own = std::find_if(taken.begin(), taken.end(),
                                  [](const auto& r) { return r.message == "tcp data stream subscribe"; });
    if (own != taken.end()) taken.erase(own);
    qn::log::dispatch_all(taken);
    co_return result;
}

// A send's outcome, shared with the send: a test that returns early leaves the send a promise to
// keep (its peer's close then ends the send).
using SendDone = std::shared_ptr<std::promise<Result<void>>>;

asio::awaitable<void> send_into(SharedTcpClient client, std::uint32_t id, std::vector<std::uint8_t> frame,
                                SendDone done) {
    done->set_value(co_await send_locked(std::move(client), id, std::move(frame)));
}

std::string error_of(const Result<void>& r) { return r.ok() ? std::string("<ok>") : r.error().message(); }

// Takes chunks until `total` bytes have come (or the deadline passes).
asio::awaitable<std::vector<TcpChunk>> collect(TcpDataReceiver& rx, std::size_t total) {
    std::vector<TcpChunk> chunks;
    std::size_t got = 0;
    while (got < total) {
        auto next = co_await rx.recv();
        auto* chunk = std::get_if<TcpChunk>(&next);
        if (chunk == nullptr) break;
        got += chunk->size();
        chunks.push_back(std::move(*chunk));
    }
    co_return chunks;
}

asio::awaitable<bool> ends(TcpDataReceiver& rx) {
    for (;;) {
        auto next = co_await rx.recv();
        if (std::holds_alternative<qn::runtime::broadcast::Closed>(next)) co_return true;
    }
}

std::vector<std::uint8_t> concat(const std::vector<TcpChunk>& chunks) {
    std::vector<std::uint8_t> out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

class TcpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        qn::test::capture_sink(qn::log::LevelFilter::Debug);
        qn::log::set_max_level(qn::log::LevelFilter::Debug);
        qn::test::capture_sink().take();
    }

    // A test ends once the read loop of every connection it made has ended: the loop's last
    // record belongs to this test and must not turn up among the next test's records.
    void TearDown() override { wait_for_the_read_loops(); }

    // Connects as the system does (under the client lock), watching the new connection's loop.
    Result<void> connect(const SharedTcpClient& client) {
        return value_of(run_blocking(connect_watched(client, watch_)));
    }
    std::shared_ptr<LoopWatch> watch() const { return watch_; }
    // Also waits for the end of the channel of `rx`.
    void watch_the_end(TcpDataReceiver rx) { watch_->add(std::move(rx)); }

    // Waits until the read loops watched so far have ended; call once their peers have gone.
    void wait_for_the_read_loops() {
        for (auto& rx : watch_->take()) {
            EXPECT_TRUE(value_of(run_blocking(ends(rx)))) << "a read loop of the test did not end";
        }
    }

private:
    std::shared_ptr<LoopWatch> watch_ = std::make_shared<LoopWatch>();
};

TEST_F(TcpClientTest, SendWithoutConnectionFails) {
    auto client = make_shared_tcp_client(loopback(), 9);
    auto r = value_of(run_blocking(send_locked(client, 7, {1, 2, 3})));
    EXPECT_EQ(error_of(r), "No active connection");
    EXPECT_TRUE(tcp_lines().empty());
}

TEST_F(TcpClientTest, RefusedConnectReportsTheOsTextAndStaysUnconnected) {
    const auto port = unused_port();
    auto client = make_shared_tcp_client(loopback(), port);
    auto r = connect(client);
    EXPECT_EQ(error_of(r), "Connection refused");
    EXPECT_EQ(tcp_lines(), (std::vector<LogLine>{{Level::Info, std::string(kTarget), "Connecting to 127.0.0.1:" + std::to_string(port)}}));
    EXPECT_EQ(error_of(value_of(run_blocking(send_locked(client, 1, {1})))), "No active connection");
}

TEST_F(TcpClientTest, ConnectsAndSendsFramesWhole) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    ASSERT_TRUE(connect(client).ok());
    Conn peer(server.accept());
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(tcp_lines(), (std::vector<LogLine>{
                               {Level::Info, std::string(kTarget), "Connecting to 127.0.0.1:" + std::to_string(server.port)},
                               {Level::Debug, std::string(kTarget), "tcp enable_listening"},
                           }));

    // Three frames sent at once, one far larger than a socket buffer (written in parts): each
    // must arrive whole, never interleaved with another.
    const std::vector<std::size_t> sizes = {5, 3 * 1024 * 1024, 7};
    std::vector<std::future<Result<void>>> done;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<std::uint8_t> frame(sizes[i], static_cast<std::uint8_t>('a' + i));
        auto promise = std::make_shared<std::promise<Result<void>>>();
        done.push_back(promise->get_future());
        qn::runtime::spawn_detached(send_into(client, static_cast<std::uint32_t>(i), std::move(frame), promise),
                                    "test send");
    }
    std::size_t total = 0;
    for (auto s : sizes) total += s;
    auto received = peer.read_exact(total);
    ASSERT_EQ(received.size(), total);
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
        EXPECT_TRUE(d.get().ok());
    }
    // Runs of one letter, one run per frame, of the frame's length.
    std::vector<std::pair<std::uint8_t, std::size_t>> runs;
    for (auto b : received) {
        if (runs.empty() || runs.back().first != b) runs.emplace_back(b, 0);
        ++runs.back().second;
    }
    ASSERT_EQ(runs.size(), sizes.size());
    for (const auto& [letter, length] : runs) EXPECT_EQ(length, sizes[static_cast<std::size_t>(letter - 'a')]);
}

TEST_F(TcpClientTest, EverySubscriberGetsTheBytesInOrder) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    auto a = client->client.subscribe();
    auto b = client->client.subscribe();
    ASSERT_TRUE(connect(client).ok());
    Conn peer(server.accept());
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> part(100, static_cast<std::uint8_t>(i));
        peer.send_all(part);
        sent.insert(sent.end(), part.begin(), part.end());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(concat(value_of(run_blocking(collect(a, sent.size())))), sent);
    EXPECT_EQ(concat(value_of(run_blocking(collect(b, sent.size())))), sent);
    const auto lines = tcp_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{Level::Info, std::string(kTarget), "tcp data stream subscribe"}), 2);
}

TEST_F(TcpClientTest, ChunkReadWithoutReceiverIsLostWithAnErrorRecord) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    ASSERT_TRUE(value_of(run_blocking(connect_locked(client))).ok());
    Conn peer(server.accept());
    peer.send_all({1, 2, 3});
    std::vector<LogLine> seen;
    EXPECT_TRUE(eventually([&] {
        auto more = tcp_lines();
        seen.insert(seen.end(), more.begin(), more.end());
        return has_line(seen, Level::Error, "Failed to send message: SendError([1, 2, 3])");
    }));
    // The connection's loop still runs (its peer is open): a receiver now belongs to its channel.
    qn::log::RecordBuffer unlogged;
    watch_the_end(client->client.subscribe(unlogged));
    // A receiver subscribed later gets only what is read after it.
    auto rx = client->client.subscribe();
    peer.send_all({4});
    EXPECT_EQ(concat(value_of(run_blocking(collect(rx, 1)))), (std::vector<std::uint8_t>{4}));
}

TEST_F(TcpClientTest, SecondConnectOnlyWarns) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    ASSERT_TRUE(connect(client).ok());
    Conn peer(server.accept());
    tcp_lines();
    EXPECT_TRUE(connect(client).ok());
    EXPECT_EQ(tcp_lines(), (std::vector<LogLine>{{Level::Warn, std::string(kTarget), "Connection already exists."}}));
    EXPECT_FALSE(server.pending(200ms)) << "the second connect opened another connection";
}

TEST_F(TcpClientTest, PeerCloseEndsTheReadLoopAndTheChannel) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    auto rx = client->client.subscribe();
    ASSERT_TRUE(connect(client).ok());
    {
        Conn peer(server.accept());
        peer.send_all({9, 8});
    }
    // The chunk read before the close is still delivered, then the end.
    auto chunks = value_of(run_blocking(collect(rx, 2)));
    EXPECT_EQ(concat(chunks), (std::vector<std::uint8_t>{9, 8}));
    EXPECT_TRUE(value_of(run_blocking(ends(rx))));
    EXPECT_TRUE(has_line(tcp_lines(), Level::Info, "Connection closed by peer."));
}

TEST_F(TcpClientTest, ReadErrorIsLoggedWithItsDebugForm) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    auto rx = client->client.subscribe();
    ASSERT_TRUE(connect(client).ok());
    {
        Conn peer(server.accept());
        linger reset{1, 0};  // close with a reset instead of a normal end
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(value_of(run_blocking(ends(rx))));
    EXPECT_TRUE(has_line(tcp_lines(), Level::Info,
                         "Failed to read: Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }"));
}

// More bytes than the kernel holds for a connection whose receiver (`peer`, with a fixed receive
// buffer) does not read: twice the most that the client's send buffer may grow to and the peer's
// receive buffer together.
std::size_t beyond_the_socket_buffers(const Conn& peer) {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 0;
    if (!(limits >> least >> initial >> most)) most = std::size_t{64} << 20;
    return 2 * (most + peer.receive_buffer());
}

// Which reads the loop makes depends on how the bytes arrive (a loopback send may come in
// parts), so the test sees to it that every byte is in the client's receive queue before the loop
// can read: the loop reads under the slot lock, which a send holds for its whole write, and a
// send of a frame larger than the socket buffers keeps writing until the peer reads it.
TEST_F(TcpClientTest, ReadsLargerThan40000BytesAreReportedAtWarn) {
    struct Case {
        std::size_t size;
        bool warns;
    };
    for (const auto& c : {Case{40000, false}, Case{40001, true}, Case{40960, true}}) {
        SCOPED_TRACE(c.size);
        {
            Server server(8, 64 * 1024);
            auto client = make_shared_tcp_client(loopback(), server.port);
            auto rx = client->client.subscribe();
            ASSERT_TRUE(connect(client).ok());
            Conn peer(server.accept());
            ASSERT_GE(peer.fd, 0);
            tcp_lines();
            const std::size_t held_frame = beyond_the_socket_buffers(peer);

            auto held = std::make_shared<std::promise<Result<void>>>();
            auto held_sent = held->get_future();
            qn::runtime::spawn_detached(send_into(client, 1, std::vector<std::uint8_t>(held_frame, 0x11), held),
                                        "test send");
            ASSERT_TRUE(peer.readable()) << "the send wrote nothing";  // it holds the slot lock now
            peer.send_all(std::vector<std::uint8_t>(c.size, 0x5a));
            ASSERT_TRUE(eventually([&] { return peer.unacknowledged() == 0; }))
                << "the bytes did not all reach the client's receive queue";
            ASSERT_EQ(held_sent.wait_for(0ms), std::future_status::timeout)
                << "the send ended before the bytes were in the receive queue: the loop may have read some";
            ASSERT_EQ(peer.read_exact(held_frame).size(), held_frame);
            ASSERT_EQ(held_sent.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
            EXPECT_TRUE(held_sent.get().ok());

            auto chunks = value_of(run_blocking(collect(rx, c.size)));
            ASSERT_EQ(chunks.size(), 1u) << "the loop read bytes that were all in the receive queue in parts";
            EXPECT_EQ(chunks[0].size(), c.size);
            const auto warn =
                LogLine{Level::Warn, std::string(kTarget), "tcp read " + std::to_string(c.size) + " bytes"};
            const auto lines = tcp_lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), c.warns ? 1 : 0);
        }
        wait_for_the_read_loops();  // the peer has gone: the next case sees none of this loop's records
    }
}

TEST_F(TcpClientTest, AnIdleConnectionCostsNoCpu) {
    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    ASSERT_TRUE(connect(client).ok());
    Conn peer(server.accept());
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(500ms);
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
    // A read loop that polled the socket would burn a whole worker for the half second.
    EXPECT_LT(used.count(), 100) << "the read loop spins while the connection is idle";
}

TEST_F(TcpClientTest, SendWaitsForAConnectInProgressAndCancellingTheConnectReleasesIt) {
    // A listener whose accept queue is full drops new handshakes, so a connect to it hangs.
    Server server(0);
    const Conn filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    ASSERT_EQ(::connect(filler.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    auto client = make_shared_tcp_client(loopback(), server.port);
    // The connect ends without a connection, cancelled or with the aborted operation's error.
    auto connect_failed = std::make_shared<std::promise<bool>>();
    auto connect_outcome = connect_failed->get_future();
    auto connect_task = qn::runtime::spawn_cancellable(
        connect_watched(client, watch()), [connect_failed](qn::runtime::TaskOutcome<Result<void>> o) {
            connect_failed->set_value(o.index() != 0 || !std::get<0>(o).ok());
        });
    ASSERT_TRUE(eventually([&] { return client->mutex.is_locked(); }));
    auto sent = std::make_shared<std::promise<Result<void>>>();
    auto send_future = sent->get_future();
    qn::runtime::spawn_detached(send_into(client, 3, {1}, sent), "test send");
    EXPECT_EQ(send_future.wait_for(300ms), std::future_status::timeout) << "the send did not wait for the connect";
    connect_task.cancel();
    ASSERT_EQ(send_future.wait_for(qn::runtime::test::kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(send_future.get()), "No active connection");
    ASSERT_EQ(connect_outcome.wait_for(qn::runtime::test::kPatience), std::future_status::ready)
        << "the cancelled connect did not end";
    EXPECT_TRUE(connect_outcome.get());
}

// When the read loop ends, the client lets go of the dead socket: a send fails as before any
// connect, the receivers of the lost connection see the end, and a later connect opens a new
// connection (with the records of a first connect) whose chunks reach the receivers subscribed
// since the loss.
TEST_F(TcpClientTest, ALostConnectionIsGivenUpAndALaterConnectOpensANewOne) {
    struct Case {
        const char* what;
        bool reset;
        std::string line;
    };
    const Case cases[] = {
        {"peer closed", false, "Connection closed by peer."},
        {"peer reset", true,
         "Failed to read: Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Server server;
            auto client = make_shared_tcp_client(loopback(), server.port);
            auto lost = client->client.subscribe();
            ASSERT_TRUE(connect(client).ok());
            {
                Conn peer(server.accept());
                ASSERT_GE(peer.fd, 0);
                if (c.reset) {
                    linger reset{1, 0};
                    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
            }
            EXPECT_TRUE(value_of(run_blocking(ends(lost))));
            EXPECT_TRUE(has_line(tcp_lines(), Level::Info, c.line));
            // The socket left the slot before the channel of the lost connection ended.
            EXPECT_EQ(error_of(value_of(run_blocking(send_locked(client, 1, {1, 2, 3})))), "No active connection");

            auto next = client->client.subscribe();
            tcp_lines();
            ASSERT_TRUE(connect(client).ok());
            Conn peer(server.accept());
            ASSERT_GE(peer.fd, 0) << "the connect opened no new connection";
            EXPECT_EQ(tcp_lines(), (std::vector<LogLine>{
                                       {Level::Info, std::string(kTarget), "Connecting to 127.0.0.1:" + std::to_string(server.port)},
                                       {Level::Debug, std::string(kTarget), "tcp enable_listening"},
                                   }));
            peer.send_all({4, 5, 6});
            EXPECT_EQ(concat(value_of(run_blocking(collect(next, 3)))), (std::vector<std::uint8_t>{4, 5, 6}));
            EXPECT_TRUE(value_of(run_blocking(send_locked(client, 2, {7}))).ok());
            EXPECT_EQ(peer.read_exact(1), (std::vector<std::uint8_t>{7}));
        }
        wait_for_the_read_loops();  // the second connection's end is no record of the next case
    }
}

// A connect that subscribes hands over a receiver of the channel that the new connection's read
// loop publishes on; a failed one hands over none.
TEST_F(TcpClientTest, ASubscribingConnectGetsEveryChunkOfItsConnection) {
    const auto refused_port = unused_port();
    auto refused = make_shared_tcp_client(loopback(), refused_port);
    auto failed = value_of(run_blocking(connect_subscribed_locked(refused)));
    EXPECT_FALSE(failed.receiver.has_value());
    EXPECT_EQ(failed.error, "Connection refused");
    // Subscribed before the connection was tried.
    EXPECT_EQ(tcp_lines(),
              (std::vector<LogLine>{
                  {Level::Info, std::string(kTarget), "tcp data stream subscribe"},
                  {Level::Info, std::string(kTarget), "Connecting to 127.0.0.1:" + std::to_string(refused_port)},
              }));

    Server server;
    auto client = make_shared_tcp_client(loopback(), server.port);
    auto connected = value_of(run_blocking(connect_subscribed_locked(client)));
    ASSERT_TRUE(connected.receiver.has_value()) << connected.error;
    watch_the_end(*connected.receiver);
    Conn peer(server.accept());
    peer.send_all({1, 2});
    EXPECT_EQ(concat(value_of(run_blocking(collect(*connected.receiver, 2)))), (std::vector<std::uint8_t>{1, 2}));
}

TEST(TcpAddress, LiteralsOnly) {
    struct Case {
        const char* text;
        const char* parsed;  // nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"192.168.4.1", "192.168.4.1"},  {"::1", "::1"},
        {"fe80::2", "fe80::2"},     {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"localhost", nullptr},     {"cap.local", nullptr},           {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},      {"1.2.3.4 ", nullptr},            {" 1.2.3.4", nullptr},
        {"[::1]", nullptr},         {"fe80::1%lo", nullptr},          {"", nullptr},
        {"256.1.1.1", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = parse_ip_literal(c.text);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(ip.has_value()) << c.text;
        } else {
            ASSERT_TRUE(ip.has_value()) << c.text;
            EXPECT_EQ(ip->to_string(), c.parsed);
        }
    }
    EXPECT_FALSE(parse_ip_literal(std::string("1.2.3.4\0x", 9)).has_value());
}

TEST(TcpAddress, TextJoinsAddressAndPortWithOneColon) {
    EXPECT_EQ(TcpClient(asio::ip::make_address("10.0.0.7"), 8080).address_text(), "10.0.0.7:8080");
    EXPECT_EQ(TcpClient(asio::ip::make_address("fe80::1"), 1).address_text(), "fe80::1:1");
}

TEST(TcpErrors, DebugFormShowsKindCodeAndMessage) {
    EXPECT_EQ(io_error_debug(std::error_code(ECONNRESET, std::system_category())),
              "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }");
    EXPECT_EQ(io_error_debug(std::error_code(ETIMEDOUT, std::system_category())),
              "Os { code: 110, kind: TimedOut, message: \"Connection timed out\" }");
    EXPECT_EQ(io_error_debug(std::error_code(EIO, std::system_category())),
              "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }");
    EXPECT_EQ(io_error_debug(asio::error::eof), "Custom { kind: Other, error: \"End of file\" }");
}

}  // namespace
