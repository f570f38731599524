// The TCP link to an EEG cap: one connection to a fixed address and port, a background read loop
// that publishes every chunk it reads (unchanged, unframed) on a broadcast data channel, and
// writes of frames that are already built.
//
// Locks (both first-come, first-served async mutexes):
//  - the client lock (SharedTcpClientState::mutex) is held by every operation on the client for
//    its whole length: connect (handshake included), send and subscribe;
//  - the stream-slot lock guards the open socket; connect and send take it after the client lock,
//    the read loop takes only this one, for one non-blocking read at a time.
// No operation takes them in the other order. Nothing logs while holding either of them.
//
// The read loop waits for the socket to become readable without holding any lock (on a
// duplicate of the socket's descriptor that only the loop uses), so an idle connection costs no
// worker time and a send never waits for more than one read.
//
// When the read loop ends (the peer closed the connection, a reset, a read error), the client
// lets go of that connection: under the slot lock the loop shuts the socket down, empties the
// slot and gives the client a new data channel. Sends then fail with "No active connection" as
// before any connect, and a later connect opens a new connection, read by a new loop. There is
// no reconnection of its own and no disconnect operation.
//
// A data channel lives as long as the connection it carries: it ends when that connection's
// read loop ends, or, if no connection was ever made on it, when the client is gone. Its
// receivers then take the chunks still held and see the end, so a reader never waits for ever
// on a dead connection. A receiver subscribed after the loss of a connection belongs to the new
// channel and gets the chunks of the next connection.
//
// Log target: qn_device_sdk::utils::tcp_client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/log_buffer.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/asio_compat.hpp"
#include "runtime/broadcast.hpp"

namespace qn::utils {

// Slots of the data channel.
inline constexpr std::size_t TCP_DATA_CHANNEL_CAPACITY = 16384;
// Size of the read loop's buffer: the most one read takes.
inline constexpr std::size_t TCP_READ_BUFFER_SIZE = 40960;
// Reads larger than this are also reported at Warn.
inline constexpr std::size_t TCP_LARGE_READ = 40000;

using TcpChunk = std::vector<std::uint8_t>;
using TcpDataSender = runtime::broadcast::Sender<TcpChunk>;
using TcpDataReceiver = runtime::broadcast::Receiver<TcpChunk>;

// The sending side of the current data channel, shared by the client and its read loops. A read
// loop that ends replaces it with a new channel's (under the slot lock), which ends the old
// channel once the loop's own copy of its sender is gone.
struct TcpDataChannel {
    // Guards `sender`. Held only to copy, subscribe or replace it; never while logging.
    std::mutex mutex;
    std::optional<TcpDataSender> sender;
};

// The open socket, shared by the client and its read loop.
struct TcpStreamSlot {
    runtime::AsyncMutex mutex;
    // Guarded by `mutex`. Filled by a connect that succeeds, emptied by that connection's read
    // loop when it ends.
    std::optional<asio::ip::tcp::socket> stream;
    // Guarded by `mutex`. Counts the connections put into the slot, so that a read loop only ever
    // empties the slot of its own connection.
    std::uint64_t connection = 0;
};

class TcpClient {
public:
    // A client with an empty slot and a new data channel that has no receiver yet. Opens nothing.
    TcpClient(asio::ip::address addr, std::uint16_t port);

    // Connects, unless a socket is already in the slot (then Warn "Connection already exists."
    // and success). On success the read loop is started. The error text is the operating
    // system's (for example "Connection refused"); the slot then stays empty. Call with the
    // client lock held: its records ("Connecting to {}" and the others) go into `log`, for the
    // caller to hand on once it has released the client lock.
    asio::awaitable<Result<void>> connect(log::RecordBuffer& log);

    // connect() with a receiver subscribed first ("tcp data stream subscribe"), under the slot
    // lock: it belongs to the channel that the connection's read loop publishes on (or, when a
    // connection already exists, that connection's), so it gets every chunk read from the start.
    // When the connect fails the receiver is dropped with the error.
    asio::awaitable<Result<TcpDataReceiver>> connect_subscribed(log::RecordBuffer& log);

    // Writes every byte of `frame` to the socket, holding the slot lock for the whole write so
    // that two frames never interleave. Without a socket: the error "No active connection".
    // `msg_id` only labels the Trace record. Call with the client lock held.
    asio::awaitable<Result<void>> send(std::uint32_t msg_id, std::vector<std::uint8_t> frame);

    // Logs Info "tcp data stream subscribe" and returns a receiver of every chunk read from now
    // on, by the current connection or, when there is none, by the next one. Safe without the
    // client lock as well (the channel is thread-safe). Under the client lock, pass a buffer: the
    // record then goes there instead of to the sink.
    TcpDataReceiver subscribe() const;
    TcpDataReceiver subscribe(log::RecordBuffer& log) const;

    // "addr:port", the address in its usual text form (an IPv6 address without brackets).
    std::string address_text() const;

    const asio::ip::address& addr() const { return addr_; }
    std::uint16_t port() const { return port_; }

    // A sender of the current data channel (what the next or current read loop publishes on).
    std::optional<TcpDataSender> data_sender() const;

private:
    asio::awaitable<Result<void>> connect_impl(log::RecordBuffer& log, std::optional<TcpDataReceiver>* subscription);

    std::shared_ptr<TcpStreamSlot> stream_;
    std::shared_ptr<TcpDataChannel> channel_;
    std::uint16_t port_;
    asio::ip::address addr_;
};

// The client behind its lock, shared by its Python owner and every operation in progress.
struct SharedTcpClientState {
    SharedTcpClientState(asio::ip::address addr, std::uint16_t port) : client(addr, port) {}
    runtime::AsyncMutex mutex;
    TcpClient client;  // guarded by `mutex`
};
using SharedTcpClient = std::shared_ptr<SharedTcpClientState>;

SharedTcpClient make_shared_tcp_client(asio::ip::address addr, std::uint16_t port);

// Parses an IP address literal: IPv4 dotted decimal first, then IPv6; the whole text must be
// consumed. Host names, scope ids and brackets are refused.
std::optional<asio::ip::address> parse_ip_literal(const std::string& text);

// Takes the client lock, then sends (the lock order above). The error is TcpClient::send's.
asio::awaitable<Result<void>> send_locked(SharedTcpClient client, std::uint32_t msg_id,
                                          std::vector<std::uint8_t> frame);

// The debug form of an I/O error as the read loop logs it: its kind, its code and its message,
// for example Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }.
std::string io_error_debug(const std::error_code& ec);

}  // namespace qn::utils
