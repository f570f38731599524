#include "utils/tcp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/forced_unwind.hpp"
#include "core/log.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::utils {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::utils::tcp_client";

using runtime::as_tuple;

// A sender of a new data channel. The receiver made with the channel is dropped at once: until
// somebody subscribes, the channel has no receiver and chunks read meanwhile are lost (each with
// an Error record).
TcpDataSender new_data_sender() {
    return runtime::broadcast::channel<TcpChunk>(TCP_DATA_CHANNEL_CAPACITY).first;
}

// Reads the socket until the peer closes it or a read fails, publishing every chunk read.
// `waiter` is a duplicate of the socket's descriptor, used only here and only to wait for
// readability, so the wait needs no lock and never touches the socket object that sends use.
asio::awaitable<void> read_until_lost(TcpStreamSlot& slot, TcpDataSender& sender,
                                      asio::posix::stream_descriptor& waiter) {
    std::vector<std::uint8_t> buffer(TCP_READ_BUFFER_SIZE);
    for (;;) {
        auto [wait_ec] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_read,
                                                    as_tuple(asio::use_awaitable));
        if (wait_ec) {
            QN_INFO("Failed to read: {}", io_error_debug(wait_ec));
            co_return;
        }
        QN_TRACE("tcp try_read_buf");
        bool no_stream = false;
        std::error_code ec;
        std::size_t n = 0;
        {
            auto guard = co_await slot.mutex.lock();
            if (!slot.stream) {
                no_stream = true;
            } else {
                n = slot.stream->read_some(asio::buffer(buffer), ec);
            }
        }
        if (no_stream) {
            QN_INFO("No active stream.");
            co_return;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::interrupted) {
            continue;  // readiness was spurious; wait again
        }
        if (ec == asio::error::eof) {
            QN_INFO("Connection closed by peer.");
            co_return;
        }
        if (ec) {
            QN_INFO("Failed to read: {}", io_error_debug(ec));
            co_return;
        }
        QN_TRACE("tcp read {} bytes", n);
        if (n > TCP_LARGE_READ) QN_WARN("tcp read {} bytes", n);
        const std::span<const std::uint8_t> read(buffer.data(), n);
        QN_TRACE("Received data: {}", debug_fmt::byte_list(read));
        auto sent = sender.send(TcpChunk(read.begin(), read.end()));
        if (auto* lost = std::get_if<runtime::broadcast::SendError<TcpChunk>>(&sent)) {
            QN_ERROR("Failed to send message: SendError({})", debug_fmt::byte_list(lost->value));
        }
    }
}

// Lets go of a lost connection, all under the slot lock (so that a connect sees either the
// connection with its channel, or an empty slot with a new channel): shuts the socket down and
// empties the slot, unless a newer connection is in it, and gives the client a new data channel.
asio::awaitable<void> give_up_connection(std::shared_ptr<TcpStreamSlot> slot, std::shared_ptr<TcpDataChannel> channel,
                                         std::uint64_t connection) {
    std::optional<TcpDataSender> replaced;  // dropped after both locks
    auto guard = co_await slot->mutex.lock();
    if (slot->stream && slot->connection == connection) {
        std::error_code ignored;
        slot->stream->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        slot->stream->close(ignored);
        slot->stream.reset();
    }
    std::lock_guard<std::mutex> lock(channel->mutex);
    replaced = std::exchange(channel->sender, new_data_sender());
}

// The read loop of one connection: reads it until it is lost, then lets go of it. The channel
// it published on ends when this frame's sender is gone too, after the slot was emptied, so a
// reader that sees the end finds the client unconnected.
asio::awaitable<void> read_loop(std::shared_ptr<TcpStreamSlot> slot, std::shared_ptr<TcpDataChannel> channel,
                                TcpDataSender sender, asio::posix::stream_descriptor waiter,
                                std::uint64_t connection) {
    std::exception_ptr fault;
    try {
        co_await read_until_lost(*slot, sender, waiter);
    } catch (...) {
        if (core::handling_forced_unwind()) throw;
        fault = std::current_exception();  // the connection is given up all the same
    }
    std::error_code ignored;
    waiter.close(ignored);
    co_await give_up_connection(std::move(slot), std::move(channel), connection);
    if (fault) std::rethrow_exception(fault);
}

// Names of the error kinds that the read loop's debug form shows, by errno.
const char* error_kind(int code) {
    switch (code) {
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EAGAIN: return "WouldBlock";
        case EINTR: return "Interrupted";
        case ETIMEDOUT: return "TimedOut";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOMEM: return "OutOfMemory";
        case EINVAL: return "InvalidInput";
        default: return "Uncategorized";
    }
}

// A receiver of the current channel (an empty one, which reports the end at once, should there
// be none).
TcpDataReceiver subscribe_channel(TcpDataChannel& channel) {
    std::lock_guard<std::mutex> lock(channel.mutex);
    return channel.sender ? channel.sender->subscribe() : TcpDataReceiver();
}

}  // namespace

std::string io_error_debug(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", ec.value(), error_kind(ec.value()),
                           debug_fmt::quoted(ec.message()));
    }
    return fmt::format("Custom {{ kind: Other, error: {} }}", debug_fmt::quoted(ec.message()));
}

TcpClient::TcpClient(asio::ip::address addr, std::uint16_t port)
    : stream_(std::make_shared<TcpStreamSlot>()), channel_(std::make_shared<TcpDataChannel>()), port_(port), addr_(addr) {
    channel_->sender = new_data_sender();
}

std::optional<TcpDataSender> TcpClient::data_sender() const {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    return channel_->sender;
}

std::string TcpClient::address_text() const {
    return fmt::format("{}:{}", addr_.to_string(), port_);
}

asio::awaitable<Result<void>> TcpClient::connect(log::RecordBuffer& log) { return connect_impl(log, nullptr); }

asio::awaitable<Result<TcpDataReceiver>> TcpClient::connect_subscribed(log::RecordBuffer& log) {
    std::optional<TcpDataReceiver> subscription;
    auto connected = co_await connect_impl(log, &subscription);
    if (!connected) co_return connected.error();
    co_return std::move(*subscription);
}

asio::awaitable<Result<void>> TcpClient::connect_impl(log::RecordBuffer& log,
                                                      std::optional<TcpDataReceiver>* subscription) {
    auto slot = stream_;
    {
        auto guard = co_await slot->mutex.lock();
        const bool connected = slot->stream.has_value();
        // Under the slot lock the channel cannot change (a read loop replaces it under this lock):
        // the receiver belongs to the existing connection, or to the one made below.
        if (subscription != nullptr) subscription->emplace(subscribe(log));
        guard.unlock();
        if (connected) {
            QN_DEFER_WARN(log, "Connection already exists.");
            co_return Result<void>();
        }
    }
    // The handshake runs without the slot lock: only a connect fills the slot, and connects run
    // one at a time under the client lock.
    QN_DEFER_INFO(log, "Connecting to {}", address_text());
    asio::ip::tcp::socket socket(runtime::shared_runtime().get_executor());
    auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(addr_, port_),
                                              as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());

    std::error_code setup;
    socket.non_blocking(true, setup);
    const int dup_fd = setup ? -1 : ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (setup) co_return Error(setup.message());
    if (dup_fd < 0) co_return Error(std::error_code(errno, std::system_category()).message());
    asio::posix::stream_descriptor waiter(runtime::shared_runtime().get_executor(), dup_fd);

    bool raced = false;
    std::uint64_t connection = 0;
    {
        auto guard = co_await slot->mutex.lock();
        if (slot->stream) {
            raced = true;  // a connect made without the client lock got there first
        } else {
            slot->stream.emplace(std::move(socket));
            connection = ++slot->connection;
        }
    }
    if (raced) {
        QN_DEFER_WARN(log, "Connection already exists.");
        co_return Result<void>();
    }
    QN_DEFER_DEBUG(log, "tcp enable_listening");
    auto sender = data_sender();
    runtime::spawn_detached(read_loop(slot, channel_, sender ? std::move(*sender) : TcpDataSender(), std::move(waiter),
                                      connection),
                            "tcp read loop");
    co_return Result<void>();
}

asio::awaitable<Result<void>> TcpClient::send(std::uint32_t msg_id, std::vector<std::uint8_t> frame) {
    auto slot = stream_;
    auto guard = co_await slot->mutex.lock();
    if (!slot->stream) {
        guard.unlock();
        co_return Error("No active connection");
    }
    auto [ec, written] =
        co_await asio::async_write(*slot->stream, asio::buffer(frame), as_tuple(asio::use_awaitable));
    guard.unlock();
    QN_TRACE("Sending message with ID: {}", msg_id);
    if (ec) co_return Error(ec.message());
    co_return Result<void>();
}

TcpDataReceiver TcpClient::subscribe() const {
    QN_INFO("tcp data stream subscribe");
    return subscribe_channel(*channel_);
}

TcpDataReceiver TcpClient::subscribe(log::RecordBuffer& log) const {
    QN_DEFER_INFO(log, "tcp data stream subscribe");
    return subscribe_channel(*channel_);
}

SharedTcpClient make_shared_tcp_client(asio::ip::address addr, std::uint16_t port) {
    return std::make_shared<SharedTcpClientState>(addr, port);
}

std::optional<asio::ip::address> parse_ip_literal(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &v4, bytes.size());
        return asio::ip::address(asio::ip::address_v4(bytes));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6, bytes.size());
        return asio::ip::address(asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

asio::awaitable<Result<void>> send_locked(SharedTcpClient client, std::uint32_t msg_id,
                                          std::vector<std::uint8_t> frame) {
    auto guard = co_await client->mutex.lock();
    co_return co_await client->client.send(msg_id, std::move(frame));
}

}  // namespace qn::utils
