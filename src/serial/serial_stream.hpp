// A serial stream: one serial port joined to a message parser.
//
// Starting a stream opens the port, keeps its write side in the stream's writer slot and runs a
// read loop that feeds every byte read, unchanged, to a copy of the caller's parser. Writes send
// already framed bytes, unchanged, through the slot. The stream neither frames nor decodes.
//
// Ownership: the stream state holds the slot; every start and every write in progress holds it
// too. The open port is shared by its read half (owned by the read loop) and its write half (in
// the slot); the device is closed when both are gone. Nothing closes the stream explicitly: a
// read loop runs until the device reports the end of the stream or an error, or until a newer
// start on the same state replaces it.
//
// Locks (never held while logging):
//   - the slot's async mutex: taken by a write for the whole write, and by a start only to swap
//     in its new port (after stopping the read loop of the port it replaces);
//   - inside Asio, the descriptor's own lock, held for one non-blocking read or write attempt,
//     never across a wait; so a read that waits for data never delays a write.
//
// Log targets: qn_device_sdk::serial::serialport (opening, reading) and
// qn_device_sdk::python::py_serial (writing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "proto/message_channel.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancellable_task.hpp"
#include "runtime/oneshot.hpp"

namespace qn::serial {

using SerialPortPtr = std::shared_ptr<asio::serial_port>;

// The read loop of one open port, as the slot keeps it so that a newer start can stop it.
struct ReadLoopHandle {
    runtime::CancellableTask task;
    // Fires (or closes) once the loop has ended and its dispatch task has routed everything the
    // loop published.
    runtime::oneshot::Receiver<std::monostate> ended;
    // Once the loop has been stopped by a newer start: the bytes its parser held unparsed, which
    // the newer loop's parser takes first. Written by the loop before `ended` fires.
    std::shared_ptr<std::vector<std::uint8_t>> unparsed;
};

// An async mutex around the write half of the newest open port (empty until a start succeeds)
// and the read loop that reads that port.
struct SerialWriterSlot {
    runtime::AsyncMutex mutex;
    std::optional<SerialPortPtr> writer;  // guarded by `mutex`
    std::optional<ReadLoopHandle> reader;  // guarded by `mutex`
};

// The native state of one serial stream (PySerialStream, PyEduDevice).
struct SerialStreamState {
    std::string port_name;  // taken as given: not validated or normalised
    std::shared_ptr<SerialWriterSlot> port;
    std::uint32_t baudrate;
};

// A state with an empty slot; opens nothing.
SerialStreamState new_serial_stream(std::string port_name, std::uint32_t baudrate);

// The body of a start; `parser` is the copy the read loop feeds.
//   1. Opens the port (error "Failed to open serial port: {}" with the open error's text; the
//      slot is left as it was and nothing is started).
//   2. Logs Info "Connected to port: {}".
//   3. Under the slot lock: stops the read loop of the port this one replaces and waits until
//      its dispatch task has routed what it published (so that two loops never share out the
//      bytes of one device, and no message is routed twice), puts the new write half in, and
//      starts the new read loop with a dispatch task of its own. That task routes everything
//      published on the parser's channel from the loop's start until the loop has ended, then
//      ends. The bytes the stopped loop's parser held unparsed (a frame cut by the stop) are
//      fed to the new loop's parser before its first read, so no frame is lost at a restart.
// The stream always keeps a reader: the older loop reads on until the newer port is open and
// its loop takes over. A start that fails to open, or is cancelled before it holds the slot
// lock, changes nothing; once it holds the lock, the takeover (step 3) runs to its end on a task
// of its own, also when the start is cancelled meanwhile.
asio::awaitable<Result<void>> start_data_stream(std::string port_name, std::uint32_t baudrate,
                                                std::shared_ptr<SerialWriterSlot> slot,
                                                proto::ChannelMsgParser parser);

// The body of a write. Empty data completes at once. Under the slot lock: with no open port the
// bytes are dropped (Warn "Serial port is not open, {} bytes not written"); otherwise all bytes
// are written, and an I/O error is logged at Error "Failed to write to serial port: {}". The
// caller is never told: the write completes either way.
asio::awaitable<void> write_data(std::shared_ptr<SerialWriterSlot> slot, std::vector<std::uint8_t> data);

// The read loop: reads at most 1024 bytes at a time and hands exactly the bytes read to
// `parser`. Ends on the end of the stream (Info "listen_serial_stream, end of loop"), on a read
// error (Error "failed to read from serial port: {}") or when stopped by a newer start (Info
// "listen_serial_stream, end of loop").
asio::awaitable<void> listen_serial_stream(SerialPortPtr read_half, proto::ChannelMsgParser parser);

}  // namespace qn::serial
