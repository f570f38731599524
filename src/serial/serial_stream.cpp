#include "serial/serial_stream.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "proto/dispatch.hpp"
#include "runtime/shared_runtime.hpp"
#include "serial/serial_port.hpp"

namespace qn::serial {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::serial::serialport";
constexpr std::string_view kWriteTarget = "qn_device_sdk::python::py_serial";

// Each read asks for at most this many bytes.
constexpr std::size_t kReadChunk = 1024;

using runtime::as_tuple;

}  // namespace

SerialStreamState new_serial_stream(std::string port_name, std::uint32_t baudrate) {
    return SerialStreamState{std::move(port_name), std::make_shared<SerialWriterSlot>(), baudrate};
}

namespace {

// The read loop. `unparsed` holds at first the bytes carried over from the loop this one
// replaces, fed to the parser before the first read (a loop stopped before it ever ran leaves
// them there). When a newer start stops the loop, the bytes its parser holds unparsed (the start
// of a frame cut by the stop) are left in `unparsed` for the loop that takes over.
asio::awaitable<void> read_loop(SerialPortPtr read_half, proto::ChannelMsgParser parser,
                                std::shared_ptr<std::vector<std::uint8_t>> unparsed) {
    if (unparsed && !unparsed->empty()) {
        const std::vector<std::uint8_t> carried = std::exchange(*unparsed, {});
        parser.receive_data(carried);
    }
    std::array<std::uint8_t, kReadChunk> buffer{};
    while (true) {
        std::error_code ec;
        std::size_t n = 0;
        try {
            std::tie(ec, n) = co_await read_half->async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        } catch (const asio::system_error& stopped) {
            // A stop that came while the loop was busy is reported at its next read.
            ec = stopped.code();
        }
        if (!ec && n > 0) {
            QN_TRACE("serial_read, {} bytes", n);
            parser.receive_data(std::span<const std::uint8_t>(buffer.data(), n));
            continue;
        }
        if (ec == asio::error::operation_aborted && unparsed) {
            const auto held = parser.parser().frames().buffer();
            unparsed->assign(held.begin(), held.end());
        }
        if (!ec || ec == asio::error::eof || ec == asio::error::operation_aborted) {
            // The device reported the end of the stream, or a newer start took the port over.
            QN_INFO("listen_serial_stream, end of loop");
        } else {
            QN_ERROR("failed to read from serial port: {}", ec.message());
        }
        co_return;
    }
}

}  // namespace

asio::awaitable<void> listen_serial_stream(SerialPortPtr read_half, proto::ChannelMsgParser parser) {
    return read_loop(std::move(read_half), std::move(parser), nullptr);
}

namespace {

// Routes what one read loop publishes and, once it has ended, tells the start that may be
// waiting to replace it.
asio::awaitable<void> dispatch_loop_messages(proto::MessageReceiver receiver,
                                             runtime::oneshot::Receiver<std::monostate> loop_ended,
                                             runtime::oneshot::Sender<std::monostate> finished) {
    co_await proto::dispatch_parsed_messages_until(std::move(receiver), std::move(loop_ended));
    finished.send(std::monostate{});
}

}  // namespace

namespace {

// Puts a newly opened port in the place of the one the slot holds, with `guard` (the slot lock)
// held throughout, and reports on `done` when the newer loop runs. Nothing here can be cancelled:
// once the older loop is stopped, the newer one must start, or the stream would have no reader.
asio::awaitable<void> take_port_over(runtime::AsyncMutex::Guard guard, std::shared_ptr<SerialWriterSlot> slot,
                                     SerialPortPtr port, proto::ChannelMsgParser parser,
                                     runtime::oneshot::Sender<std::monostate> done) {
    std::optional<SerialPortPtr> replaced_writer;  // released after the lock
    std::vector<std::uint8_t> carried;
    if (slot->reader) {
        // Two loops reading one device would each get part of its bytes, and frames split
        // between their parsers would be lost: the older loop ends, and its dispatch task has
        // routed what it published, before this one starts. The frame the older loop was in the
        // middle of continues in this loop's parser.
        slot->reader->task.cancel();
        co_await slot->reader->ended.recv();
        carried = std::move(*slot->reader->unparsed);
        slot->reader.reset();
    }
    replaced_writer = std::exchange(slot->writer, port);

    // Subscribed now, so the dispatch task sees exactly what is published from the start of this
    // loop on.
    auto receiver = parser.subscribe();
    auto [loop_end_tx, loop_end_rx] = runtime::oneshot::channel<std::monostate>();
    auto [finished_tx, finished_rx] = runtime::oneshot::channel<std::monostate>();
    runtime::spawn_detached(dispatch_loop_messages(std::move(receiver), std::move(loop_end_rx), std::move(finished_tx)),
                            "dispatch_parsed_messages");
    auto unparsed = std::make_shared<std::vector<std::uint8_t>>(std::move(carried));
    auto task = runtime::spawn_cancellable(read_loop(port, std::move(parser), unparsed),
                                           [loop_end = std::move(loop_end_tx)](runtime::TaskOutcome<void>) mutable {
                                               // Called once the loop's frame, with its parser copy
                                               // and read half, is gone.
                                               loop_end.send(std::monostate{});
                                           });
    slot->reader = ReadLoopHandle{std::move(task), std::move(finished_rx), std::move(unparsed)};
    guard.unlock();
    done.send(std::monostate{});
}

}  // namespace

asio::awaitable<Result<void>> start_data_stream(std::string port_name, std::uint32_t baudrate,
                                                std::shared_ptr<SerialWriterSlot> slot,
                                                proto::ChannelMsgParser parser) {
    auto opened = open_serial_port(runtime::shared_runtime().get_executor(), port_name, baudrate);
    if (!opened.ok()) {
        co_return Error(fmt::format("Failed to open serial port: {}", opened.error().message()));
    }
    SerialPortPtr port = std::move(opened).value();
    QN_INFO("Connected to port: {}", port_name);

    // Nothing has changed until the slot is ours: a start cancelled while it waits here leaves
    // the older loop reading, and the port it opened is closed again.
    auto guard = co_await slot->mutex.lock();
    // From here on the takeover runs to its end on a task of its own; a cancel of the start only
    // ends the wait for it.
    auto [done_tx, done_rx] = runtime::oneshot::channel<std::monostate>();
    runtime::spawn_detached(take_port_over(std::move(guard), std::move(slot), std::move(port), std::move(parser),
                                           std::move(done_tx)),
                            "serial port takeover");
    co_await done_rx.recv();
    co_return Result<void>{};
}

asio::awaitable<void> write_data(std::shared_ptr<SerialWriterSlot> slot, std::vector<std::uint8_t> data) {
    if (data.empty()) co_return;
    std::error_code failure;
    bool sent_nowhere = false;
    {
        auto guard = co_await slot->mutex.lock();
        if (!slot->writer) {
            sent_nowhere = true;
        } else {
            SerialPortPtr port = *slot->writer;
            auto [ec, n] = co_await asio::async_write(*port, asio::buffer(data), as_tuple(asio::use_awaitable));
            failure = ec;
        }
    }
    if (sent_nowhere) {
        QN_LOG_AT(log::Level::Warn, kWriteTarget, "Serial port is not open, {} bytes not written", data.size());
    } else if (failure) {
        QN_LOG_AT(log::Level::Error, kWriteTarget, "Failed to write to serial port: {}", failure.message());
    }
}

}  // namespace qn::serial
