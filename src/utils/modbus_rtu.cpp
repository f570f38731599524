#include "utils/modbus_rtu.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "utils/crc.hpp"

namespace qn::modbus {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::utils::modbus";
constexpr std::uint8_t kExceptionBit = 0x80;

// What a discarded run of bytes was, in its Warn record.
constexpr std::string_view kNotTheReply = "a frame that is not the awaited reply";
constexpr std::string_view kBeforeRequest = "bytes received before the request";
constexpr std::string_view kLateReply = "the late reply to a cancelled request";

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool crc_ok(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    const std::uint16_t crc = utils::crc16_modbus(frame.first(n - 2));
    return frame[n - 2] == static_cast<std::uint8_t>(crc & 0xFF) && frame[n - 1] == static_cast<std::uint8_t>(crc >> 8);
}

// The length of a reply frame starting at `at`, once enough of it is there to tell; 0 when the
// length is not known yet.
std::size_t reply_length(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t function_byte,
                         const Request& request) {
    if ((function_byte & kExceptionBit) != 0) return 5;
    if (request.is_read()) {
        if (bytes.size() < at + 3) return 0;
        return 5 + static_cast<std::size_t>(bytes[at + 2]);
    }
    return 8;
}

Result<Response> decode_reply(std::span<const std::uint8_t> frame, const Request& request) {
    if ((frame[1] & kExceptionBit) != 0) return Response(ExceptionReply{frame[2]});
    if (request.is_read()) {
        const std::size_t count = frame[2];
        if (count % 2 != 0) {
            return Error(fmt::format("invalid reply: odd byte count {} in a register read reply", count));
        }
        RegisterValues values;
        values.values.reserve(count / 2);
        for (std::size_t i = 0; i < count; i += 2) values.values.push_back(get_u16(frame, 3 + i));
        return Response(std::move(values));
    }
    return Response(WriteAck{get_u16(frame, 2), get_u16(frame, 4)});
}

// The length of a CRC-valid frame at the start of `bytes`: a reply of any slave to one of the
// four functions (or a read request), or an exception reply; 0 when none starts there.
std::size_t frame_length_at(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return 0;
    const std::uint8_t fn = bytes[1];
    std::size_t lengths[2] = {0, 0};
    if ((fn & kExceptionBit) != 0) {
        lengths[0] = 5;
    } else if (fn == 0x03 || fn == 0x04) {
        lengths[0] = 5 + static_cast<std::size_t>(bytes[2]);
        lengths[1] = 8;
    } else if (fn == 0x06 || fn == 0x10) {
        lengths[0] = 8;
    }
    for (std::size_t length : lengths) {
        if (length != 0 && length <= bytes.size() && crc_ok(bytes.first(length))) return length;
    }
    return 0;
}

// One Warn record per frame found in `bytes`, and one per run of bytes between them that holds
// none, each with its bytes.
void log_discarded(log::RecordBuffer& log, std::span<const std::uint8_t> bytes, std::string_view what) {
    auto record = [&](std::span<const std::uint8_t> bytes_of_one) {
        if (!bytes_of_one.empty()) QN_DEFER_WARN(log, "discarded {}: {}", what, debug_fmt::hex_list(bytes_of_one));
    };
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = frame_length_at(bytes.subspan(at));
        if (length == 0) {
            ++at;
            continue;
        }
        record(bytes.subspan(run, at - run));
        record(bytes.subspan(at, length));
        at += length;
        run = at;
    }
    record(bytes.subspan(run));
}

// The first offset at which a reply of `slave` to `request` may still be arriving: its slave id
// (and function) are there but not yet the whole frame. bytes.size() when there is none.
std::size_t first_incomplete_reply(std::span<const std::uint8_t> bytes, std::uint8_t slave, const Request& request) {
    const auto function = static_cast<std::uint8_t>(request.function);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != slave) continue;
        if (at + 1 == bytes.size()) return at;
        const std::uint8_t fn = bytes[at + 1];
        if (fn != function && fn != (function | kExceptionBit)) continue;
        const std::size_t length = reply_length(bytes, at, fn, request);
        if (length == 0 || at + length > bytes.size()) return at;
    }
    return bytes.size();
}

}  // namespace

std::string exception_name(std::uint8_t code) {
    switch (code) {
        case 1: return "IllegalFunction";
        case 2: return "IllegalDataAddress";
        case 3: return "IllegalDataValue";
        case 4: return "ServerDeviceFailure";
        case 5: return "Acknowledge";
        case 6: return "ServerDeviceBusy";
        case 8: return "MemoryParityError";
        case 10: return "GatewayPathUnavailable";
        case 11: return "GatewayTargetDevice";
        default: return fmt::format("Custom({})", code);
    }
}

std::string exception_text(std::uint8_t code) {
    switch (code) {
        case 1: return "Illegal function";
        case 2: return "Illegal data address";
        case 3: return "Illegal data value";
        case 4: return "Server device failure";
        case 5: return "Acknowledge";
        case 6: return "Server device busy";
        case 8: return "Memory parity error";
        case 10: return "Gateway path unavailable";
        case 11: return "Gateway target device failed to respond";
        default: return "Custom";
    }
}

Result<std::vector<std::uint8_t>> encode_request(std::uint8_t slave, const Request& request) {
    std::vector<std::uint8_t> adu;
    adu.reserve(kMaxAduLength);
    adu.push_back(slave);
    adu.push_back(static_cast<std::uint8_t>(request.function));
    put_u16(adu, request.address);
    switch (request.function) {
        case FunctionCode::ReadHoldingRegisters:
        case FunctionCode::ReadInputRegisters:
            if (request.quantity > kMaxReadQuantity) {
                return Error(fmt::format("cannot read {} registers in one request (at most {})", request.quantity,
                                         kMaxReadQuantity));
            }
            put_u16(adu, request.quantity);
            break;
        case FunctionCode::WriteSingleRegister:
            if (request.values.size() != 1) {
                return Error(fmt::format("a single-register write takes one value, not {}", request.values.size()));
            }
            put_u16(adu, request.values[0]);
            break;
        case FunctionCode::WriteMultipleRegisters: {
            if (request.values.size() > kMaxWriteQuantity) {
                return Error(fmt::format("cannot write {} registers in one request (at most {})",
                                         request.values.size(), kMaxWriteQuantity));
            }
            const auto n = static_cast<std::uint16_t>(request.values.size());
            put_u16(adu, n);
            adu.push_back(static_cast<std::uint8_t>(2 * n));
            for (std::uint16_t v : request.values) put_u16(adu, v);
            break;
        }
        default:
            return Error(fmt::format("unsupported function code 0x{:02x}", static_cast<unsigned>(request.function)));
    }
    const std::uint16_t crc = utils::crc16_modbus(adu);
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return adu;
}

std::optional<FoundReply> find_reply(std::span<const std::uint8_t> bytes, std::uint8_t slave,
                                     const Request& request) {
    const auto function = static_cast<std::uint8_t>(request.function);
    for (std::size_t at = 0; at + 1 < bytes.size(); ++at) {
        if (bytes[at] != slave) continue;
        const std::uint8_t fn = bytes[at + 1];
        if (fn != function && fn != (function | kExceptionBit)) continue;
        const std::size_t length = reply_length(bytes, at, fn, request);
        if (length == 0 || at + length > bytes.size()) continue;  // incomplete: a later start may be complete
        const auto frame = bytes.subspan(at, length);
        if (!crc_ok(frame)) continue;
        return FoundReply{at, at + length, decode_reply(frame, request)};
    }
    return std::nullopt;
}

bool has_reply_shape(const Response& response, const Request& request) {
    if (std::holds_alternative<ExceptionReply>(response)) {
        return true;  // an exception reply only names the function, which find_reply has matched
    }
    if (const auto* r = std::get_if<RegisterValues>(&response)) {
        return request.is_read() && r->values.size() == request.quantity;
    }
    const auto& ack = std::get<WriteAck>(response);
    if (request.is_read()) return false;
    const std::uint16_t echoed = request.function == FunctionCode::WriteSingleRegister
                                     ? (request.values.empty() ? 0 : request.values[0])
                                     : static_cast<std::uint16_t>(request.values.size());
    return ack.address == request.address && ack.value == echoed;
}

RtuClient::RtuClient(std::shared_ptr<asio::serial_port> port, std::uint8_t slave)
    : port_(std::move(port)), slave_(slave) {}

RtuClient::~RtuClient() {
    if (port_) {
        std::error_code ec;
        port_->close(ec);
    }
}

Result<void> RtuClient::disconnect() {
    if (!port_) return {};
    auto port = std::move(port_);
    port_.reset();
    received_.clear();
    abandoned_.reset();
    reply_owed_ = false;
    std::error_code ec;
    port->close(ec);
    if (ec) return Error(ec.message());
    return {};
}

bool RtuClient::is_stale(const Response& response, const Request& request) {
    if (!abandoned_) return false;
    // Replies come in the order of the requests: once a reply to `request` is here, an owed
    // reply of another function has come before it (and was passed over) or never will.
    const bool old_shape = abandoned_->function == request.function && has_reply_shape(response, *abandoned_);
    const bool new_shape = has_reply_shape(response, request);
    if (old_shape && !new_shape) {
        abandoned_.reset();  // the owed reply has come
        return true;
    }
    // Taken as the reply to `request`. When it fits both, one of the two replies may still be
    // on its way, and it looks like a reply to `request`.
    if (old_shape && new_shape) abandoned_ = request;
    else abandoned_.reset();
    return false;
}

void RtuClient::read_available() {
    std::uint8_t chunk[512];
    const int fd = port_->native_handle();
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            received_.insert(received_.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // nothing more right now (EAGAIN), end of input or an error the next read reports
    }
}

Result<std::size_t> RtuClient::write_now(std::span<const std::uint8_t> bytes) {
    const int fd = port_->native_handle();  // non-blocking, as Asio opens every serial port
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + taken, bytes.size() - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return Error(std::error_code(errno, asio::error::get_system_category()).message());
        break;
    }
    return taken;
}

void RtuClient::discard_received(log::RecordBuffer& log) {
    read_available();
    const std::span<const std::uint8_t> all(received_);
    std::optional<FoundReply> late;
    if (abandoned_) late = find_reply(all, slave_, *abandoned_);
    if (late) {
        abandoned_.reset();  // the owed reply has come
        log_discarded(log, all.first(late->begin), kBeforeRequest);
        log_discarded(log, all.subspan(late->begin, late->end - late->begin), kLateReply);
        log_discarded(log, all.subspan(late->end), kBeforeRequest);
    } else {
        log_discarded(log, all, kBeforeRequest);
    }
    received_.clear();
}

void RtuClient::abandon(const Request& request, log::RecordBuffer& log) noexcept {
    abandoned_ = request;
    reply_owed_ = true;
    drop_what_cannot_be_the_owed_reply(log);
}

void RtuClient::drop_what_cannot_be_the_owed_reply(log::RecordBuffer& log) {
    const std::size_t keep = first_incomplete_reply(received_, slave_, *abandoned_);
    log_discarded(log, std::span<const std::uint8_t>(received_).first(keep), kNotTheReply);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(keep));
}

asio::awaitable<void> RtuClient::await_owed_reply(log::RecordBuffer& log) {
    using namespace runtime::awaitable_operators;
    // The abandoned request may have been answered already (its reply, or the start of it, is
    // then in `received_` or waiting in the port). Each time bytes arrive the quiet time starts
    // again: bytes on the line may be the owed reply on its way.
    std::uint8_t chunk[512];
    while (abandoned_) {
        if (auto found = find_reply(received_, slave_, *abandoned_)) {
            const std::span<const std::uint8_t> all(received_);
            log_discarded(log, all.first(found->begin), kBeforeRequest);
            log_discarded(log, all.subspan(found->begin, found->end - found->begin), kLateReply);
            received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
            abandoned_.reset();
            break;
        }
        asio::steady_timer quiet(co_await asio::this_coro::executor, kOwedReplyGuard);
        auto first = co_await (port_->async_read_some(asio::buffer(chunk), runtime::as_tuple(asio::use_awaitable)) ||
                               quiet.async_wait(runtime::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) {
            // Quiet for the guard time. The reply may still come later: the shape check of
            // is_stale() stays armed for it (abandoned_ is kept).
            if (std::get<0>(std::get<1>(first)) == asio::error::operation_aborted) {
                throw asio::system_error(asio::error::operation_aborted);
            }
            break;
        }
        auto [read_error, n] = std::get<0>(first);
        if (read_error == asio::error::operation_aborted) throw asio::system_error(read_error);
        if (read_error) break;  // the request's own write or read reports the failure
        received_.insert(received_.end(), chunk, chunk + n);
        // Bytes that cannot belong to the owed reply would otherwise pile up on a babbling line.
        if (received_.size() > kMaxAduLength) drop_what_cannot_be_the_owed_reply(log);
    }
    reply_owed_ = false;
}

std::optional<Result<Response>> RtuClient::take_reply(const Request& request, log::RecordBuffer& log) {
    while (auto found = find_reply(received_, slave_, request)) {
        const std::span<const std::uint8_t> all(received_);
        log_discarded(log, all.first(found->begin), kNotTheReply);
        const bool stale = found->response.ok() && is_stale(found->response.value(), request);
        if (stale) log_discarded(log, all.subspan(found->begin, found->end - found->begin), kLateReply);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
        if (!stale) return std::move(found->response);
    }
    // A reply is at most kMaxAduLength bytes long: older bytes can no longer begin one.
    if (received_.size() > kMaxAduLength) {
        const std::size_t old = received_.size() - kMaxAduLength;
        log_discarded(log, std::span<const std::uint8_t>(received_).first(old), kNotTheReply);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(old));
    }
    return std::nullopt;
}

asio::awaitable<Result<Response>> RtuClient::call(Request request, log::RecordBuffer& log) {
    if (!port_) co_return Error("disconnected");
    auto adu = encode_request(slave_, request);
    if (!adu.ok()) co_return adu.error();
    const bool broadcast = slave_ == kBroadcastSlave;
    if (broadcast && request.is_read()) {
        co_return Error("no reply comes to a broadcast request: registers cannot be read from slave id 0");
    }

    // A reply still owed to a cancelled request must not meet this request on the line.
    if (reply_owed_) co_await await_owed_reply(log);
    // Bytes that came before the request is sent cannot be its reply.
    discard_received(log);

    // Until the reply has been taken, the request counts as abandoned: a cancellation or a
    // transport error leaves it so, and its reply may still arrive. What has been received so
    // far and cannot be the start of that reply is dropped (and logged) now, so that a call that
    // ends without a reply still leaves a trace of what it threw away.
    struct InFlight {
        RtuClient& client;
        const Request& request;
        log::RecordBuffer& log;
        bool done = false;
        ~InFlight() {
            if (!done) client.abandon(request, log);
        }
    } in_flight{*this, request, log};

    // The port nearly always takes a request whole at once. Written here, the call goes on to
    // wait for the reply in the same step, instead of handing its next step to a worker only to
    // learn that the write is done; what the port does not take is written asynchronously.
    auto taken = write_now(adu.value());
    if (!taken.ok()) co_return taken.error();
    if (taken.value() < adu.value().size()) {
        auto [write_error, written] = co_await asio::async_write(
            *port_, asio::buffer(adu.value()) + taken.value(), runtime::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_error == asio::error::operation_aborted) throw asio::system_error(write_error);
        if (write_error) co_return Error(write_error.message());
    }

    if (broadcast) {
        in_flight.done = true;
        co_return WriteAck{request.address, request.function == FunctionCode::WriteSingleRegister
                                                ? request.values[0]
                                                : static_cast<std::uint16_t>(request.values.size())};
    }

    std::uint8_t chunk[512];
    for (;;) {
        auto [read_error, n] =
            co_await port_->async_read_some(asio::buffer(chunk), runtime::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::operation_aborted) throw asio::system_error(read_error);
        if (read_error) co_return Error(read_error.message());
        received_.insert(received_.end(), chunk, chunk + n);

        if (auto reply = take_reply(request, log)) {
            in_flight.done = true;
            co_return std::move(*reply);
        }
    }
}

}  // namespace qn::modbus
