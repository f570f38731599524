// The hand's firmware update: the image file, the start sequence and the update exchange.
//
// A start loads and checks the image file, puts the hand into update mode over Modbus (SetOta =
// 1), closes the client's Modbus link, waits while the hand switches and reopens the same port at
// 115200 baud. Then the update runs on its own, as two tasks on the shared runtime:
//   - the reader reads the port and hands every chunk read to a parser of hand frames (through
//     a strand, so chunks are parsed in the order they were read and reading never waits for
//     parsing);
//   - the exchange sends the enter request, then answers the motor board's replies from the
//     parser's channel: the firmware information, then the image in chunks of at most 499 bytes
//     at the offsets the board asks for, reporting state changes and progress through the
//     update context's callbacks.
//
// Every update ends, and reports how: Completed when the board says the update is done, Aborted
// on every other end (an offset beyond the image, a reply it has no answer for, a failed write,
// a read failure or hang-up, no reply for kReplySilence, and a start that fails or is cancelled
// once it has reported Starting). Before the end is reported the reader is stopped and the port
// closed, so a client opened on the port afterwards gets every byte; and the hand's record
// follows the update, so the hand can then be updated again.
//
// The start is split in two so that nothing logs while a lock is held:
//   check_dfu_file_path  the path checks (no lock needed);
//   start_dfu            everything that needs the client's and the hand's locks; its records
//                        go into the connection's record buffer, dispatched after release;
//   launch_ota           after the locks are released: starts the two tasks.
//
// Log target: qn_device_sdk::corvane::device_ota ("Connected to port: {}" goes to
// qn_device_sdk::serial::serialport, as for every serial link).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log_buffer.hpp"
#include "corvane/device.hpp"
#include "proto/message_channel.hpp"
#include "runtime/asio_compat.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/modbus.hpp"

namespace qn::corvane::device_ota {

// An image file is at least this long (the 20-byte trailer and more).
inline constexpr std::uint64_t kMinDfuFileSize = 513;
inline constexpr std::size_t kTrailerSize = 20;
// The largest chunk of one firmware-data request.
inline constexpr std::uint32_t kChunkSize = 499;
// The pause before the firmware information, and before any chunk at offset 0.
inline constexpr std::chrono::milliseconds kPause{200};
inline constexpr std::size_t kReadBufferSize = 1024;
// The rate of the update exchange, whatever rate the Modbus link used.
inline constexpr std::uint32_t kOtaBaudRate = 115200;
// How long the exchange waits for the board's next reply before it ends the update as Aborted.
inline constexpr std::chrono::seconds kReplySilence{10};

// The trailer fields, big-endian in the file: image_size at 0, ota_version at 10, crc32 at 16.
struct DfuImageInfo {
    std::uint32_t image_size = 0;
    std::uint16_t ota_version = 0;
    std::uint32_t crc32 = 0;
    bool operator==(const DfuImageInfo&) const = default;
};

DfuImageInfo decode_trailer(std::span<const std::uint8_t, kTrailerSize> trailer);

// The image an update sends: the image bytes of the file (its first image_size bytes) and its
// trailer, read once when the update starts. Whatever becomes of the file afterwards, the board
// gets exactly the bytes that were checked.
class DfuImage {
public:
    // `bytes` must hold exactly info.image_size bytes (std::invalid_argument otherwise).
    DfuImage(std::vector<std::uint8_t> bytes, DfuImageInfo info);
    DfuImage(DfuImage&&) noexcept = default;
    DfuImage& operator=(DfuImage&&) noexcept = default;
    DfuImage(const DfuImage&) = delete;
    DfuImage& operator=(const DfuImage&) = delete;

    const DfuImageInfo& info() const { return info_; }
    // The image_size bytes of the image.
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    DfuImageInfo info_;
};

// Reads the image file: its trailer, then the image bytes it announces. Records (into `log`):
// Info "load_dfu_file, file_size: {}"; Error "Error opening ota file: {}" when it cannot be
// opened; Error "Error reading ota file, file_size: {}" for a file below 513 bytes (error "File
// size too small"); Error "Error reading ota file, image_size: {}, file_size: {}" for a trailer
// that claims more image bytes than the file holds before it (error "Image size exceeds file
// size"); Error "Error reading ota file, image_size: 0, file_size: {}" for a trailer that
// announces no image bytes (error "Image size is zero"). An image too large to hold in memory
// fails with "File too large to load: no memory for its image of {} bytes". A read that ends
// before the bytes the file's size promised (the file shrank, or is not a regular file) fails
// with "File shorter than its size: read {} of {} bytes at offset {}, file_size: {}". Other
// failures give the system's error text. Nothing stays open afterwards.
Result<DfuImage> load_dfu_file(const std::string& path, log::RecordBuffer& log);

// "file path is empty" for an empty path; "file not exists" for a path that does not exist,
// cannot be examined or holds a NUL character.
Result<void> check_dfu_file_path(const std::string& path);

// The length of the chunk at `offset` (below `image_size`): the bytes left, at most 499.
std::uint32_t chunk_length(std::uint32_t image_size, std::uint32_t offset);

// The two requests of the exchange (the enter request is encode_enter_ota_request): the
// firmware information, framed for address 3, and one chunk, framed for the hand's slave id.
std::vector<std::uint8_t> encode_firmware_info_request(const DfuImageInfo& info);
std::vector<std::uint8_t> encode_firmware_data_request(std::uint32_t offset, std::span<const std::uint8_t> data,
                                                       std::uint8_t slave_id);

// Writes one frame to the hand; true when the whole frame was written.
using FrameSender = std::function<asio::awaitable<bool>(std::vector<std::uint8_t>)>;
// Releases the update's line (stops its reader, closes its port).
using LineRelease = std::function<asio::awaitable<void>()>;

// The exchange: answers the replies of `replies` until the board reports the update done
// (Completed) or one of the other ends comes (Aborted): an offset at or beyond the image's end,
// a cmd_code it has no answer for, a request that could not be written, the end of the channel,
// or no update reply for `silence` (messages that are no update reply do not count; the limit
// starts again with every reply). State and progress go through `context`'s callbacks;
// `context.state` is the state the start left (Starting). At its end it calls `release` (if
// given) and then reports the end.
asio::awaitable<void> run_ota_state_machine(proto::MessageReceiver replies, FrameSender send, DfuContext context,
                                            DfuImage image, std::uint8_t slave_id, LineRelease release = {},
                                            std::chrono::steady_clock::duration silence = kReplySilence);

// The writing half of the update's port, behind its lock: the start's enter request and the
// exchange's requests never interleave on the line.
struct OtaWriteHalf {
    explicit OtaWriteHalf(std::shared_ptr<asio::serial_port> p) : port(std::move(p)) {}
    runtime::AsyncMutex lock;
    std::shared_ptr<asio::serial_port> port;  // written under `lock`
};

// Writes the whole frame under the half's lock; a failure logs Error "Failed to write to serial
// port: {}" (after the lock is released) and gives false.
asio::awaitable<bool> write_ota_frame(std::shared_ptr<OtaWriteHalf> half, std::vector<std::uint8_t> frame);

// The reader: reads at most 1024 bytes at a time and hands a copy of each chunk read to
// `parser` through a strand. Ends on a read error (Error "failed to read from serial port: {}"),
// on the end of the stream, or when cancelled; the parser is released when the last chunk has
// been parsed, which ends its channel.
asio::awaitable<void> read_ota_serial(std::shared_ptr<asio::serial_port> read_half,
                                      std::shared_ptr<proto::ChannelMsgParser> parser);

// The parser of the update's line (device id "test-corvane", hand frames). Unlike a message
// stream's parser it publishes every hand message that decodes, also one that has no JSON form.
std::shared_ptr<proto::ChannelMsgParser> make_ota_parser();

// What a successful start hands over to launch_ota.
struct OtaLaunch {
    std::shared_ptr<asio::serial_port> port;  // reopened at 115200 baud
    DfuContext context;                       // a copy of the hand's: callbacks shared, state Starting
    DfuImage image;
    std::uint8_t slave_id;
};

struct DfuCallbacks {
    std::shared_ptr<const DfuStateCallback> state;
    std::shared_ptr<const DfuProgressCallback> progress;
};

// The part of the start that needs the locks; the caller holds the client's lock (exclusive use
// of `connection`) and has passed check_dfu_file_path. In order: takes `device`'s lock (held to
// the end); refuses a hand whose update runs, i.e. is in none of Idle, Completed and Aborted
// (Warn "start_dfu, while dfu is not available for slave[{}], state: {}" with that state, error
// "dfu is not available"); Info "start_dfu for slave[{}]"; loads the image (Error "Error loading
// ota file: {}" on failure: nothing is reported or sent); installs `callbacks`; reports
// Starting; makes the configuration check; writes SetOta = 1; disconnects the Modbus link; waits
// `wait_secs` seconds (a wait whose end cannot be represented never ends); reopens the port at
// 115200 baud. A failure after Starting, or the call cancelled, reports Aborted, which releases
// the hand. Every record goes into `connection.log`. The launch it returns must be handed to
// launch_ota: until that update ends, the hand stays claimed.
asio::awaitable<Result<OtaLaunch>> start_dfu(modbus::ModbusConnection& connection, std::shared_ptr<HandDevice> device,
                                             std::string dfu_file_path, std::uint64_t wait_secs,
                                             DfuCallbacks callbacks);

// Starts the update: a parser of hand frames (make_ota_parser) with the exchange's receiver
// subscribed before any byte can reach it, the reader, and the exchange, which first sends the
// enter request (a failed write ends the update as Aborted). Call it without holding any lock;
// returns at once.
void launch_ota(OtaLaunch launch);

}  // namespace qn::corvane::device_ota
