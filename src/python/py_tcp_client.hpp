// PyTcpClient and PyTcpStream: the Python face of the TCP link to an EEG cap.
//
// PyTcpClient holds one SharedTcpClient. Its method table starts with the generic methods
// send_command, connect and get_data_stream (PyTcpClientClass::describe); the EEG-cap commands
// are appended after them there, each built on send_frame below.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "python/binding/class_builder.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/tcp_client.hpp"

namespace qn::py {

struct PyTcpClientClass {
    using Value = qn::utils::SharedTcpClient;
    static constexpr const char* kName = "PyTcpClient";
    static constexpr const char* kTextSignature = "(addr, port)";
    static void describe(ClassBuilder<PyTcpClientClass>& b);
};

// One receiver of a client's data channel, behind a lock so that concurrent __anext__ calls
// receive successive chunks.
struct TcpStreamState {
    explicit TcpStreamState(qn::utils::TcpDataReceiver r) : receiver(std::move(r)) {}
    qn::runtime::AsyncMutex mutex;
    qn::utils::TcpDataReceiver receiver;  // guarded by `mutex`
};

struct PyTcpStreamClass {
    using Value = std::shared_ptr<TcpStreamState>;
    static constexpr const char* kName = "PyTcpStream";
    static constexpr const char* kTextSignature = nullptr;
    static void describe(ClassBuilder<PyTcpStreamClass>& b);
};

// The body of every send through a PyTcpClient (send_command and the EEG-cap commands): takes
// the client lock, writes `frame`, and resolves to `msg_id`; a failure raises RuntimeError
// "Failed to send command to TCP server: {}" ("No active connection" when not connected).
// A method returns it as it is; the binding turns it into the awaitable.
asio::awaitable<std::uint32_t> send_frame(qn::utils::SharedTcpClient client, std::uint32_t msg_id,
                                          std::vector<std::uint8_t> frame);

// The next chunk of a stream as bytes; RuntimeError "Stream ended unexpectedly" after a lag or
// at the end of the channel.
asio::awaitable<std::vector<std::uint8_t>> next_tcp_chunk(std::shared_ptr<TcpStreamState> state);

}  // namespace qn::py
