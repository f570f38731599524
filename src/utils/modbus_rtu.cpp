#include "utils/modbus_rtu.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/crc.hpp"

namespace qn::modbus {
namespace {

constexpr std::uint8_t kExceptionBit = 0x80;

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

void RtuClient::discard_received() {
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
    if (abandoned_ && find_reply(received_, slave_, *abandoned_).has_value()) abandoned_.reset();
    received_.clear();
}

asio::awaitable<Result<Response>> RtuClient::call(Request request) {
    if (!port_) co_return Error("disconnected");
    auto adu = encode_request(slave_, request);
    if (!adu.ok()) co_return adu.error();
    const bool broadcast = slave_ == kBroadcastSlave;
    if (broadcast && request.is_read()) {
        co_return Error("no reply comes to a broadcast request: registers cannot be read from slave id 0");
    }

    // Bytes that came before the request is sent cannot be its reply.
    discard_received();

    // Until the reply has been taken, the request counts as abandoned: a cancellation or a
    // transport error leaves it so, and its reply may still arrive.
    struct InFlight {
        RtuClient& client;
        const Request& request;
        bool done = false;
        ~InFlight() {
            if (!done) client.abandoned_ = request;
        }
    } in_flight{*this, request};

    auto [write_error, written] =
        co_await asio::async_write(*port_, asio::buffer(adu.value()), runtime::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error == asio::error::operation_aborted) throw asio::system_error(write_error);
    if (write_error) co_return Error(write_error.message());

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

        while (auto found = find_reply(received_, slave_, request)) {
            if (found->response.ok() && is_stale(found->response.value(), request)) {
                received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
                continue;
            }
            in_flight.done = true;
            received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
            co_return std::move(found->response);
        }
        // A reply is at most kMaxAduLength bytes long: older bytes can no longer begin one.
        if (received_.size() > kMaxAduLength) {
            received_.erase(received_.begin(),
                            received_.end() - static_cast<std::ptrdiff_t>(kMaxAduLength));
        }
    }
}

}  // namespace qn::modbus
