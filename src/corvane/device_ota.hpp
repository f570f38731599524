// The hand's firmware update: the image file, the start sequence and the update exchange.
//
// A start puts the hand into update mode over Modbus (SetOta = 1), closes the client's Modbus
// link, waits while the hand switches, reopens the same port at 115200 baud and loads the image
// file. Then the update runs on its own, as two tasks on the shared runtime:
//   - the reader reads the port and hands every chunk read to a parser of hand frames (through
//     a strand, so chunks are parsed in the order they were read and reading never waits for
//     parsing);
//   - the exchange sends the enter request, then answers the motor board's replies from the
//     parser's channel: the firmware information, then the image in chunks of at most 499 bytes
//     at the offsets the board asks for, reporting state changes and progress through the
//     update context's callbacks. When it ends, for whatever reason, it stops the reader, so the
//     port is closed and no longer read: a client opened on the port afterwards gets every byte.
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

// The trailer fields, big-endian in the file: image_size at 0, ota_version at 10, crc32 at 16.
struct DfuImageInfo {
    std::uint32_t image_size = 0;
    std::uint16_t ota_version = 0;
    std::uint32_t crc32 = 0;
    bool operator==(const DfuImageInfo&) const = default;
};

DfuImageInfo decode_trailer(std::span<const std::uint8_t, kTrailerSize> trailer);

// An open image file with its trailer. Move-only; closes the file when destroyed.
class DfuImage {
public:
    DfuImage(int fd, DfuImageInfo info) noexcept : fd_(fd), info_(info) {}
    DfuImage(DfuImage&& other) noexcept : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}
    DfuImage& operator=(DfuImage&& other) noexcept;
    DfuImage(const DfuImage&) = delete;
    DfuImage& operator=(const DfuImage&) = delete;
    ~DfuImage();

    const DfuImageInfo& info() const { return info_; }

    // `length` bytes from `offset`, in a buffer filled with zeros first: bytes the file does not
    // hold stay 0. Fails with the system's error text.
    Result<std::vector<std::uint8_t>> read_at(std::uint32_t offset, std::size_t length) const;

private:
    int fd_ = -1;
    DfuImageInfo info_;
};

// Opens the image file and reads its trailer. Records (into `log`): Info "load_dfu_file,
// file_size: {}"; Error "Error opening ota file: {}" when it cannot be opened; Error "Error
// reading ota file, file_size: {}" for a file below 513 bytes (error "File size too small");
// Error "Error reading ota file, image_size: {}, file_size: {}" for a trailer that claims more
// image bytes than the file holds before it (error "Image size exceeds file size"). Other
// failures give the system's error text. Nothing stays open after a failure.
Result<DfuImage> load_dfu_file(const std::string& path, log::RecordBuffer& log);

// "file path is empty" for an empty path; "file not exists" for a path that does not exist,
// cannot be examined or holds a NUL character.
Result<void> check_dfu_file_path(const std::string& path);

// The length of the chunk at `offset` (below `image_size`): the bytes left, at most 499.
std::uint32_t chunk_length(std::uint32_t image_size, std::uint32_t offset);

// The two requests of the exchange (the enter request is encode_enter_ota_request): the
// firmware information, framed for address 3, and one chunk, framed for the hand's slave id.
std::vector<std::uint8_t> encode_firmware_info_request(const DfuImageInfo& info);
std::vector<std::uint8_t> encode_firmware_data_request(std::uint32_t offset, std::vector<std::uint8_t> data,
                                                       std::uint8_t slave_id);

// Writes one frame to the hand. It never fails towards its caller: a failed write is logged.
using FrameSender = std::function<asio::awaitable<void>(std::vector<std::uint8_t>)>;

// The exchange: answers the replies of `replies` until the board reports the update done
// (Completed), asks for an offset at or beyond the image's end, sends a cmd_code it has no
// answer for, the image cannot be read, or the channel ends. State and progress go through
// `context`'s callbacks; `context.state` is the state the start left (Starting).
asio::awaitable<void> run_ota_state_machine(proto::MessageReceiver replies, FrameSender send, DfuContext context,
                                            DfuImage image, std::uint8_t slave_id);

// The writing half of the update's port, behind its lock: the start's enter request and the
// exchange's requests never interleave on the line.
struct OtaWriteHalf {
    explicit OtaWriteHalf(std::shared_ptr<asio::serial_port> p) : port(std::move(p)) {}
    runtime::AsyncMutex lock;
    std::shared_ptr<asio::serial_port> port;  // written under `lock`
};

// Writes the whole frame under the half's lock; a failure logs Error "Failed to write to serial
// port: {}" (after the lock is released) and is not reported otherwise.
asio::awaitable<void> write_ota_frame(std::shared_ptr<OtaWriteHalf> half, std::vector<std::uint8_t> frame);

// The reader: reads at most 1024 bytes at a time and hands a copy of each chunk read to
// `parser` through a strand. Ends on a read error (Error "failed to read from serial port: {}"),
// on the end of the stream, or when cancelled; the parser is released when the last chunk has
// been parsed, which ends its channel.
asio::awaitable<void> read_ota_serial(std::shared_ptr<asio::serial_port> read_half,
                                      std::shared_ptr<proto::ChannelMsgParser> parser);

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
// the end); refuses a hand whose update is neither Idle nor Aborted (Warn "start_dfu, while dfu
// is not available for slave[{}], state: {}", error "dfu is not available"); Info "start_dfu for
// slave[{}]"; installs `callbacks`; reports Starting; makes the configuration check; writes
// SetOta = 1; disconnects the Modbus link; waits `wait_secs` seconds (a wait whose end cannot be
// represented never ends); reopens the port at 115200 baud; loads the image (Error "Error
// loading ota file: {}" on failure, and the port is closed again). Every record goes into
// `connection.log`.
asio::awaitable<Result<OtaLaunch>> start_dfu(modbus::ModbusConnection& connection, std::shared_ptr<HandDevice> device,
                                             std::string dfu_file_path, std::uint64_t wait_secs,
                                             DfuCallbacks callbacks);

// Starts the update: a parser of hand frames (device id "test-corvane") with the exchange's
// receiver subscribed before any byte can reach it, the reader, and the exchange, which first
// sends the enter request. Call it without holding any lock; returns at once.
void launch_ota(OtaLaunch launch);

}  // namespace qn::corvane::device_ota
