#include "corvane/device_ota.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "corvane/config.hpp"
#include "proto/corvane/msg_builder.hpp"
#include "proto/json_writer.hpp"
#include "runtime/cancellable_task.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/shared_runtime.hpp"
#include "serial/serial_port.hpp"

namespace qn::corvane::device_ota {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::device_ota";
constexpr std::string_view kSerialTarget = "qn_device_sdk::serial::serialport";

namespace hand_pb = qn_device_sdk::generated::corvane_proto;
using Cmd = hand_pb::OtaCmdScope;
using Status = hand_pb::OtaStatusScope;

std::string os_text(int err) { return std::system_category().message(err); }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly `length` bytes at `offset` of a file whose size was found to be `file_size`. A
// read that ends before them is an error: the file shrank since, or it is no regular file.
Result<void> read_exactly(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset,
                          std::uint64_t file_size) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_text(errno));
        }
        if (n == 0) {
            return Error(fmt::format("File shorter than its size: read {} of {} bytes at offset {}, file_size: {}", done,
                                     length, offset, file_size));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The reply of a motor board to this system, if `message` is one and carries an update reply.
const hand_pb::MtrOtaResp* ota_response_of(const proto::ParsedMessage& message) {
    const auto* hand = message.corvane();
    if (hand == nullptr) return nullptr;
    const auto* reply = hand->get_if<proto::CorvaneVariant::Mtr2App>();
    if (reply == nullptr || !reply->has_ota_resp()) return nullptr;
    return &reply->ota_resp();
}

// The offset a reply asks for: its NextOffsetExpected, else 0.
std::uint32_t requested_offset(const hand_pb::MtrOtaResp& reply) {
    if (reply.has_cmd_extra_info() &&
        reply.cmd_extra_info().extra_case() == hand_pb::ExtraInfo::kNextOffsetExpected) {
        return reply.cmd_extra_info().next_offset_expected();
    }
    return 0;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits `seconds`; a wait whose end the clock cannot represent never ends (until cancelled).
asio::awaitable<void> wait_seconds(std::uint64_t seconds) {
    if (seconds == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    if (seconds >= static_cast<std::uint64_t>(room.count())) {
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
        timer.expires_after(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds)));
    }
    co_await timer.async_wait(asio::use_awaitable);
}

// Closes a descriptor.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---- the image file ---------------------------------------------------------------------------

DfuImageInfo decode_trailer(std::span<const std::uint8_t, kTrailerSize> t) {
    DfuImageInfo info;
    info.image_size = be32(&t[0]);
    info.ota_version = static_cast<std::uint16_t>((std::uint16_t{t[10]} << 8) | t[11]);
    info.crc32 = be32(&t[16]);
    return info;
}

DfuImage::DfuImage(std::vector<std::uint8_t> bytes, DfuImageInfo info) : bytes_(std::move(bytes)), info_(info) {
    if (bytes_.size() != info_.image_size) {
        throw std::invalid_argument(fmt::format("an image of {} bytes announced as {}", bytes_.size(), info_.image_size));
    }
}

Result<DfuImage> load_dfu_file(const std::string& path, log::RecordBuffer& log) {
    // Non-blocking: opening a pipe or a device would otherwise wait for its other end in a
    // runtime thread, with the client and the hand's record locked. A regular file ignores it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const std::string text = os_text(errno);
        QN_DEFER_AT(log, log::Level::Error, "Error opening ota file: {}", text);
        return Error(text);
    }
    FdGuard file{fd};
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return Error(os_text(errno));
    const auto size = static_cast<std::uint64_t>(end);
    QN_DEFER_INFO(log, "load_dfu_file, file_size: {}", size);
    if (size < kMinDfuFileSize) {
        QN_DEFER_AT(log, log::Level::Error, "Error reading ota file, file_size: {}", size);
        return Error("File size too small");
    }
    std::uint8_t trailer[kTrailerSize] = {};
    if (auto read = read_exactly(fd, trailer, kTrailerSize, size - kTrailerSize, size); !read.ok()) {
        return read.error();
    }
    const DfuImageInfo info = decode_trailer(std::span<const std::uint8_t, kTrailerSize>(trailer, kTrailerSize));
    // An image of no bytes gives the board nothing to ask for: the update could only end with
    // the hand left in its update mode.
    if (info.image_size == 0) {
        QN_DEFER_AT(log, log::Level::Error, "Error reading ota file, image_size: 0, file_size: {}", size);
        return Error("Image size is zero");
    }
    // Image bytes the file does not hold would go to the hand as zeros and trailer bytes: a
    // corrupt image, refused before anything is sent.
    if (info.image_size > size - kTrailerSize) {
        QN_DEFER_AT(log, log::Level::Error, "Error reading ota file, image_size: {}, file_size: {}", info.image_size,
                    size);
        return Error("Image size exceeds file size");
    }
    // The image is read here, once: the update sends these bytes, whatever becomes of the file
    // while it runs.
    std::vector<std::uint8_t> image;
    try {
        image.resize(info.image_size);
    } catch (const std::bad_alloc&) {
        return Error(fmt::format("File too large to load: no memory for its image of {} bytes", info.image_size));
    }
    if (auto read = read_exactly(fd, image.data(), image.size(), 0, size); !read.ok()) return read.error();
    return DfuImage(std::move(image), info);
}

Result<void> check_dfu_file_path(const std::string& path) {
    if (path.empty()) return Error("file path is empty");
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return Error("file not exists");
    return {};
}

std::uint32_t chunk_length(std::uint32_t image_size, std::uint32_t offset) {
    const std::uint32_t left = image_size - offset;
    return left < kChunkSize ? left : kChunkSize;
}

// ---- requests ---------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_firmware_info_request(const DfuImageInfo& info) {
    hand_pb::UAppToMtr message;
    auto* request = message.mutable_ota_operation_request();
    request->set_cmd_code(Cmd::OTACMD_SEND_FW_INFO);
    auto* fw = request->mutable_firmware_info();
    fw->set_ota_version(info.ota_version);
    fw->set_image_size(info.image_size);
    fw->set_crc32(info.crc32);
    return proto::corvane::encode_app_to_mtr(std::move(message), 3);
}

std::vector<std::uint8_t> encode_firmware_data_request(std::uint32_t offset, std::span<const std::uint8_t> data,
                                                       std::uint8_t slave_id) {
    hand_pb::UAppToMtr message;
    auto* request = message.mutable_ota_operation_request();
    request->set_cmd_code(Cmd::OTACMD_SEND_FW_DATA);
    auto* fw = request->mutable_firmware_data();
    fw->set_offset(offset);
    fw->set_data(std::string(data.begin(), data.end()));
    return proto::corvane::encode_app_to_mtr(std::move(message), slave_id);
}

// ---- the exchange -----------------------------------------------------------------------------

namespace {

// Ends an update: the line is released first, then the end is reported. Whoever learns of the end
// (the application through its callback, a new start through the hand's record) may open the
// port at once, and nothing of this update reads it any more.
asio::awaitable<void> end_update(DfuContext& context, const LineRelease& release, DfuState end) {
    if (release) co_await release();
    notify_dfu_state(context, end);
}

// The next item of the channel, or nothing when none came by `deadline`.
asio::awaitable<std::optional<runtime::broadcast::RecvResult<proto::ParsedItem>>> next_item(
    proto::MessageReceiver& replies, std::chrono::steady_clock::time_point deadline) {
    using namespace runtime::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The timer first: with a variant on the left, `||` would merge the alternatives of recv()'s
    // result into its own.
    auto first = co_await (timer.async_wait(asio::use_awaitable) || replies.recv());
    if (first.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(first));
}

// The exchange up to its end: Completed when the board reports the update done, Aborted for every
// other end. Changes `context` (its state on the way, not the final one) and reads `image`.
asio::awaitable<DfuState> exchange_replies(proto::MessageReceiver& replies, const FrameSender& send,
                                           DfuContext& context, const DfuImage& image, std::uint8_t slave_id,
                                           std::chrono::steady_clock::duration silence) {
    const std::uint32_t image_size = image.info().image_size;
    // The board answers each request within milliseconds; it gets `silence` for each reply.
    // Messages that are no update reply do not count: a board that only chatters is silent.
    auto deadline = std::chrono::steady_clock::now() + silence;
    for (;;) {
        auto next = co_await next_item(replies, deadline);
        if (!next) {
            QN_WARN("No reply from the device for {}; OTA ends", debug_fmt::duration(silence));
            co_return DfuState::Aborted;
        }
        if (const auto* lag = std::get_if<runtime::broadcast::Lagged>(&*next)) {
            QN_ERROR("Error receiving message: channel lagged by {}", lag->missed);
            deadline = std::chrono::steady_clock::now() + silence;  // replies did come
            continue;
        }
        if (std::holds_alternative<runtime::broadcast::Closed>(*next)) {
            // The reader has ended (a read failure, a hang-up): nothing more can come.
            QN_WARN("No more replies from the device: its line has closed; OTA ends");
            co_return DfuState::Aborted;
        }
        const proto::ParsedMessage& message = std::get<proto::ParsedItem>(*next).second;
        QN_TRACE("Received message: {}", message);
        const hand_pb::MtrOtaResp* reply = ota_response_of(message);
        if (reply == nullptr) continue;

        const int code = reply->cmd_code();
        const int status = reply->cmd_status();
        if (status == Status::OK_FW_UPDATED) {
            QN_INFO("OTA finished");
            co_return DfuState::Completed;
        }

        bool after_fw_info = false;
        bool data_step = true;
        switch (code) {
            case Cmd::OTACMD_UNUSED:
            case Cmd::OTACMD_SYS_REBOOT:
                QN_INFO("OTA response, cmd_code: {}", code);
                data_step = false;
                break;
            case Cmd::OTACMD_ENTER_OTA:
                data_step = false;
                if (status == Status::OK_ENTER_OTA_PREP) {
                    QN_INFO("Device entered OTA prep mode");
                } else if (status == Status::OK_OTA_STARTED) {
                    QN_INFO("Device entered OTA mode");
                    if (context.state == DfuState::Starting) {
                        notify_dfu_state(context, DfuState::Started);
                        context.last_offset = -1;
                        co_await pause(kPause);
                        if (!co_await send(encode_firmware_info_request(image.info()))) co_return DfuState::Aborted;
                    } else {
                        QN_WARN("Device entered OTA mode, while dfu_state: {}", context.state);
                    }
                } else {
                    QN_INFO("Device failed to enter OTA mode, status: {}", status);
                }
                break;
            case Cmd::OTACMD_SEND_FW_INFO:
                if (status != Status::OK_FW_INFO) {
                    std::string json;
                    if (auto error = proto::write_json(*reply, json)) {
                        QN_WARN("Device failed to validate FW info, its reply cannot be shown ({}); OTA ends",
                                error->text());
                        co_return DfuState::Aborted;
                    }
                    QN_INFO("Device failed to validate FW info, {}", json);
                    data_step = false;
                    break;
                }
                QN_INFO("Device validated FW info");
                after_fw_info = true;
                break;
            case Cmd::OTACMD_SEND_FW_DATA:
                if (status != Status::OK_FW_DATA_ACCEPTED) QN_INFO("Device send FW data, cmd_status, {}", status);
                break;
            default:
                QN_WARN("OTA response with unknown cmd_code: {}; OTA ends", code);
                co_return DfuState::Aborted;
        }

        if (data_step) {
            // A data step: send the chunk the reply asks for.
            const std::uint32_t offset = requested_offset(*reply);
            if (static_cast<std::int32_t>(offset) == context.last_offset) {
                QN_INFO("in queue, ignore message, offset: {}", offset);
            } else {
                if (offset >= image_size) {
                    QN_WARN("OTA offset exceeds file size, offset: {}", offset);
                    co_return DfuState::Aborted;
                }
                const std::uint32_t length = chunk_length(image_size, offset);
                context.last_offset = static_cast<std::int32_t>(offset);
                if (after_fw_info) {
                    co_await pause(kPause);
                    QN_INFO("Device validated FW info, send data, offset: {}", offset);
                } else {
                    if (offset == 0) co_await pause(kPause);
                    QN_DEBUG("Device send FW data, offset: {}", offset);
                }
                const auto chunk = image.bytes().subspan(offset, length);
                if (!co_await send(encode_firmware_data_request(offset, chunk, slave_id))) co_return DfuState::Aborted;
                notify_dfu_state(context, DfuState::Transfer);
                if (offset != 0) {
                    trigger_dfu_progress(context,
                                         static_cast<float>(offset + length) / static_cast<float>(image_size));
                }
                context.last_offset = -1;
            }
        }
        // The board has answered; the next reply gets its own time.
        deadline = std::chrono::steady_clock::now() + silence;
    }
}

}  // namespace

asio::awaitable<void> run_ota_state_machine(proto::MessageReceiver replies, FrameSender send, DfuContext context,
                                            DfuImage image, std::uint8_t slave_id, LineRelease release,
                                            std::chrono::steady_clock::duration silence) {
    DfuState end = DfuState::Aborted;
    try {
        end = co_await exchange_replies(replies, send, context, image, slave_id, silence);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // the task itself was cancelled
        QN_ERROR("OTA exchange failed: {}; OTA ends", e.what());
    } catch (const std::exception& e) {
        QN_ERROR("OTA exchange failed: {}; OTA ends", e.what());
    }
    co_await end_update(context, release, end);
}

// ---- the port ---------------------------------------------------------------------------------

asio::awaitable<bool> write_ota_frame(std::shared_ptr<OtaWriteHalf> half, std::vector<std::uint8_t> frame) {
    std::error_code ec;
    {
        auto guard = co_await half->lock.lock();
        std::tie(ec, std::ignore) = co_await asio::async_write(*half->port, asio::buffer(frame),
                                                               runtime::as_tuple(asio::use_awaitable));
    }
    if (ec) QN_ERROR("Failed to write to serial port: {}", ec.message());
    co_return !ec;
}

asio::awaitable<void> read_ota_serial(std::shared_ptr<asio::serial_port> read_half,
                                      std::shared_ptr<proto::ChannelMsgParser> parser) {
    // Chunks are parsed in the order they were read, one at a time, without the reader waiting.
    auto feed = asio::make_strand(runtime::shared_runtime());
    for (;;) {
        std::vector<std::uint8_t> buffer(kReadBufferSize);
        std::error_code ec;
        std::size_t n = 0;
        try {
            std::tie(ec, n) = co_await read_half->async_read_some(asio::buffer(buffer),
                                                                  runtime::as_tuple(asio::use_awaitable));
        } catch (const asio::system_error& stopped) {
            ec = stopped.code();  // stopped while it was not reading
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec) {
            QN_ERROR("failed to read from serial port: {}", ec.message());
            break;
        }
        buffer.resize(n);
        asio::post(feed, [parser, bytes = std::move(buffer)] {
            parser->receive_data(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        });
    }
}

// ---- the start --------------------------------------------------------------------------------

asio::awaitable<Result<OtaLaunch>> start_dfu(modbus::ModbusConnection& connection, std::shared_ptr<HandDevice> device,
                                             std::string dfu_file_path, std::uint64_t wait_secs,
                                             DfuCallbacks callbacks) {
    log::RecordBuffer& log = connection.log;
    const std::uint8_t slave_id = device->slave_id;
    auto guard = co_await device->lock.lock();
    DfuContext& dfu = device->dfu;
    // The last update of this hand, if any, has ended (or never began) in Idle, Completed or
    // Aborted; any other state is an update that runs.
    const DfuState current = device->update_state();
    if (current != DfuState::Idle && current != DfuState::Completed && current != DfuState::Aborted) {
        QN_DEFER_WARN(log, "start_dfu, while dfu is not available for slave[{}], state: {}", slave_id, current);
        co_return Error("dfu is not available");
    }
    dfu.state = current;
    QN_DEFER_INFO(log, "start_dfu for slave[{}]", slave_id);

    // A bad image is refused before anything is reported or sent: the hand is never left in its
    // update mode waiting for an image that will not come.
    auto image = load_dfu_file(dfu_file_path, log);
    if (!image.ok()) {
        QN_DEFER_AT(log, log::Level::Error, "Error loading ota file: {}", image.error().message());
        co_return image.error();
    }

    dfu.state_callback = std::move(callbacks.state);
    dfu.progress_callback = std::move(callbacks.progress);
    notify_dfu_state(dfu, DfuState::Starting);
    // From here on the hand is claimed. A start that does not hand the update over (a step failed
    // or the call was cancelled) ends it as Aborted, which releases the hand. Destroyed before
    // `guard`: the record changes under its lock.
    struct Claim {
        DfuContext& dfu;
        bool handed_over = false;
        ~Claim() {
            if (!handed_over) notify_dfu_state(dfu, DfuState::Aborted);
        }
    } claim{dfu};

    if (auto check = HandProtocolConfig::assert_modbus(); !check.ok()) co_return check.error();

    QN_DEFER_DEBUG(log, "set OTA mode for slave[{}]", slave_id);
    auto written = co_await modbus::modbus_write_register(connection, address(RegisterAddress::SetOta), 1);
    if (!written.ok()) co_return written.error();

    QN_DEFER_DEBUG(log, "close modbus serial port");
    if (auto closed = modbus::modbus_disconnect(connection); !closed.ok()) co_return closed.error();

    QN_DEFER_INFO(log, "wait for device to enter OTA mode");
    co_await wait_seconds(wait_secs);

    QN_DEFER_DEBUG(log, "try open serial port: {}", connection.port_name);
    auto port = serial::open_serial_port(runtime::shared_runtime().get_executor(), connection.port_name, kOtaBaudRate);
    if (!port.ok()) co_return port.error();
    if (log::level_passes(log::Level::Info)) {
        log.add(log::Level::Info, kSerialTarget, log::relative_file(__FILE__), static_cast<std::uint32_t>(__LINE__),
                "Connected to port: {}", connection.port_name);
    }

    claim.handed_over = true;
    co_return OtaLaunch{std::move(port).value(), dfu, std::move(image).value(), slave_id};
}

namespace {

// Stops the reader, waits until it has let go of the port, and closes the port.
asio::awaitable<void> release_line(std::shared_ptr<OtaWriteHalf> writer, runtime::CancellableTask reader,
                                   std::shared_ptr<runtime::oneshot::Receiver<bool>> reader_ended) {
    reader.cancel();
    (void)co_await reader_ended->recv();  // its value or Closed: either way the reader has ended
    auto guard = co_await writer->lock.lock();
    std::error_code ec;
    writer->port->close(ec);
}

// The update's task: the enter request, then the exchange. Every end of it releases the line.
asio::awaitable<void> run_ota(std::shared_ptr<OtaWriteHalf> writer, proto::MessageReceiver replies,
                              DfuContext context, DfuImage image, std::uint8_t slave_id,
                              runtime::CancellableTask reader, LineRelease release) {
    // Should the task end by an exception, the reader stops all the same.
    struct StopReader {
        runtime::CancellableTask& reader;
        ~StopReader() { reader.cancel(); }
    } stop{reader};
    if (!co_await write_ota_frame(writer, proto::corvane::encode_enter_ota_request())) {
        co_await end_update(context, release, DfuState::Aborted);
        co_return;
    }
    FrameSender send = [writer](std::vector<std::uint8_t> frame) { return write_ota_frame(writer, std::move(frame)); };
    co_await run_ota_state_machine(std::move(replies), std::move(send), std::move(context), std::move(image), slave_id,
                                   std::move(release));
}

}  // namespace

namespace {

// The decode rule of the update's line. The system's decoder drops a hand message that cannot be
// written as JSON (an enumeration number the schema does not name), which is what a message
// stream shows Python. The exchange must see every reply that decodes: a board may report the
// update done with a cmd_code that has no name, and a reply it cannot answer must end the
// update, not vanish. The parser's Debug line shows the document of those that have one.
Result<proto::Decoded<proto::ParsedMessage>> decode_update_frame(const proto::FrameInfo& frame,
                                                                  std::span<const std::uint8_t> payload) {
    if (frame.msg_type != proto::MsgType::Corvane || frame.header_version != 0) {
        return proto::decode_for_parser(frame, payload);
    }
    auto decoded = proto::CorvaneMessage::decode(frame.source_module, frame.destination_module, payload);
    if (!decoded.ok()) return Error(decoded.error().text());
    proto::Decoded<proto::ParsedMessage> out{proto::ParsedMessage(std::move(decoded).value()), std::nullopt};
    if (proto::detail::decoded_message_shown()) {
        std::string json;
        if (!proto::write_json(out.message, json)) out.json = std::move(json);
    }
    return out;
}

}  // namespace

std::shared_ptr<proto::ChannelMsgParser> make_ota_parser() {
    return std::make_shared<proto::ChannelMsgParser>("test-corvane", proto::MsgType::Corvane, &decode_update_frame);
}

void launch_ota(OtaLaunch launch) {
    auto parser = make_ota_parser();
    auto replies = parser->subscribe();
    auto writer = std::make_shared<OtaWriteHalf>(launch.port);
    auto [ended, reader_ended] = runtime::oneshot::channel<bool>();
    auto reader = runtime::spawn_cancellable(read_ota_serial(std::move(launch.port), std::move(parser)),
                                             [ended = std::move(ended)](runtime::TaskOutcome<void> outcome) mutable {
                                                 ended.send(true);  // the reader's frame, and its port, are gone
                                                 if (auto* e = std::get_if<std::exception_ptr>(&outcome)) {
                                                     try {
                                                         std::rethrow_exception(*e);
                                                     } catch (const std::exception& ex) {
                                                         QN_ERROR("background task OTA reader failed: {}", ex.what());
                                                     } catch (...) {
                                                         QN_ERROR("background task OTA reader failed");
                                                     }
                                                 }
                                             });
    LineRelease release = [writer, reader, ended = std::make_shared<runtime::oneshot::Receiver<bool>>(
                                               std::move(reader_ended))] { return release_line(writer, reader, ended); };
    runtime::spawn_detached(run_ota(std::move(writer), std::move(replies), std::move(launch.context),
                                    std::move(launch.image), launch.slave_id, reader, std::move(release)),
                            "OTA exchange");
}

}  // namespace qn::corvane::device_ota
