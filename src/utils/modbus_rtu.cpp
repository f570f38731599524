#include "utils/modbus_rtu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/debug_fmt.hpp"
#include "utils/crc.hpp"

namespace qn::modbus {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::utils::modbus";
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

// The length of a CRC-valid frame at the start of `bytes`: a reply of any slave to one of the
// four functions (or a read request), or an exception reply to one of them; 0 when none starts
// there. It is tried at every offset of every byte discarded, so what cannot be such a frame
// (a register count no request may ask for, exception code 0) is refused before the CRC.
std::size_t frame_length_at(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) return 0;
    // A register count as requests carry it (big-endian at offset 4): 1 to `most`.
    const auto count_at_4 = [&](std::size_t most) {
        return bytes.size() >= 8 && bytes[4] == 0 && bytes[5] != 0 && bytes[5] <= most;
    };
    std::size_t lengths[2] = {0, 0};
    switch (bytes[1]) {
        case 0x03 | kExceptionBit:
        case 0x04 | kExceptionBit:
        case 0x06 | kExceptionBit:
        case 0x10 | kExceptionBit:
            if (bytes[2] != 0) lengths[0] = 5;
            break;
        case 0x03:
        case 0x04:
            // A read reply (two bytes per register), or a read request.
            if (bytes[2] % 2 == 0 && bytes[2] <= 2 * kMaxReadQuantity) lengths[0] = 5 + std::size_t{bytes[2]};
            if (count_at_4(kMaxReadQuantity)) lengths[1] = 8;
            break;
        case 0x06:
            lengths[0] = 8;
            break;
        case 0x10:
            if (count_at_4(kMaxWriteQuantity)) lengths[0] = 8;
            break;
        default:
            return 0;
    }
    for (std::size_t length : lengths) {
        if (length != 0 && length <= bytes.size() && crc_ok(bytes.first(length))) return length;
    }
    return 0;
}

// "1 byte", "9 bytes".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The bytes a record shows, with ", ..." when there were more.
std::string shown(const std::vector<std::uint8_t>& head, std::size_t total) {
    std::string out = debug_fmt::hex_list(head);
    if (total > head.size()) out.insert(out.size() - 1, ", ...");
    return out;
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

std::chrono::milliseconds owed_reply_limit(std::uint32_t baud_rate) {
    if (baud_rate == 0) return kOwedReplyLimit;
    constexpr std::uint64_t kBits = kMaxAduLength * 10;  // start bit, 8 data bits, stop bit
    const std::chrono::milliseconds longest_reply((kBits * 1000 + baud_rate - 1) / baud_rate);
    return std::max(kOwedReplyLimit, longest_reply);
}

void DiscardedBytes::add(std::span<const std::uint8_t> buffer, std::size_t count) {
    // Only a Warn record reads the counts: with Warn off, discarding costs nothing.
    if (count == 0 || !log::level_passes(log::Level::Warn)) return;
    const auto run = buffer.first(count);
    if (head.size() < kShownDiscardedBytes) {
        const std::size_t take = std::min(kShownDiscardedBytes - head.size(), run.size());
        head.insert(head.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(take));
    }
    bytes += run.size();
    const std::size_t skip = std::min(counted_ahead, count);
    counted_ahead -= skip;
    // Most offsets cannot begin a frame: their next byte is no function code of one (0x03, 0x04,
    // 0x06 or 0x10, with or without the exception bit). Eight offsets are tested at once, on the
    // word of the bytes that follow them: zero_in(x) sets the top bit of the bytes of x that are
    // 0 (and maybe of some above the first), so its lowest mark is the first offset that may
    // begin a frame.
    static constexpr auto kFunctionByte = [] {
        std::array<bool, 256> table{};
        for (std::uint8_t fn : {0x03, 0x04, 0x06, 0x10}) table[fn] = table[fn | kExceptionBit] = true;
        return table;
    }();
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = kOnes * 0x80;
    const auto zero_in = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    if (buffer.size() < 5 || skip == count) return;
    const std::uint8_t* const begin = buffer.data();
    // The last offset a frame may begin at: in the run, with room for a frame in the buffer.
    const std::uint8_t* const last = begin + std::min(count - 1, buffer.size() - 5);
    const std::uint8_t* at = begin + skip;
    while (at <= last) {
        if (last - at >= 8) {
            std::uint64_t next;
            std::memcpy(&next, at + 1, sizeof next);
            next &= kOnes * 0x7F;
            const std::uint64_t found = zero_in(next ^ (kOnes * 0x03)) | zero_in(next ^ (kOnes * 0x04)) |
                                        zero_in(next ^ (kOnes * 0x06)) | zero_in(next ^ (kOnes * 0x10));
            if (found == 0) {
                at += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) at += std::countr_zero(found) / 8;
        }
        if (!kFunctionByte[at[1]]) {
            ++at;
            continue;
        }
        const std::size_t length = frame_length_at(buffer.subspan(static_cast<std::size_t>(at - begin)));
        if (length == 0) {
            ++at;
        } else {
            ++frames;
            at += length;
        }
    }
    if (at > begin + count) counted_ahead = static_cast<std::size_t>(at - (begin + count));
}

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

RtuClient::RtuClient(std::shared_ptr<asio::serial_port> port, std::uint8_t slave, std::uint32_t baud_rate)
    : port_(std::move(port)),
      slave_(slave),
      owed_reply_limit_(owed_reply_limit(baud_rate)),
      read_buffer_(kReadChunk) {}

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
    owed_reply_taken_ = false;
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
        owed_reply_taken_ = false;
        return true;
    }
    // Taken as the reply to `request`. When it fits both, one of the two replies may still be
    // on its way, and it looks like a reply to `request`: as replies come in order, the one
    // taken was then the owed one, and the one to come is the request's own.
    owed_reply_taken_ = old_shape && new_shape;
    if (owed_reply_taken_) abandoned_ = request;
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

void RtuClient::note_late(LateKind kind, std::size_t begin, std::size_t end) {
    if (!log::level_passes(log::Level::Warn)) return;
    const auto frame = std::span<const std::uint8_t>(received_).subspan(begin, end - begin);
    const auto shown_bytes = frame.first(std::min(frame.size(), kShownDiscardedBytes));
    discards_.late.push_back(LateFrame{kind, std::vector<std::uint8_t>(shown_bytes.begin(), shown_bytes.end()),
                                       frame.size()});
}

void RtuClient::discard_received() {
    read_available();
    const std::span<const std::uint8_t> all(received_);
    std::optional<FoundReply> late;
    if (abandoned_) late = find_reply(all, slave_, *abandoned_);
    if (late) {
        // Found before the request goes out, it answers no call that waits. While no call of the
        // cancelled request's shape has taken a frame since, it is that request's late reply.
        // Once one has, it may be that call's own reply: the slave answers in order, so a call
        // that went out before the late reply came took the late reply, and its own follows.
        discards_.before_request.add(all.first(late->begin));
        note_late(late_kind(), late->begin, late->end);
        discards_.before_request.add(all.subspan(late->end));
        abandoned_.reset();  // the owed reply has come
        owed_reply_taken_ = false;
    } else {
        discards_.before_request.add(all);
    }
    received_.clear();
}

void RtuClient::abandon(const Request& request) noexcept {
    abandoned_ = request;
    owed_reply_taken_ = false;
    reply_owed_ = true;
    drop_what_cannot_be_the_owed_reply(discards_.not_the_reply);
}

void RtuClient::drop_what_cannot_be_the_owed_reply(DiscardedBytes& into) {
    const std::size_t keep = first_incomplete_reply(received_, slave_, *abandoned_);
    into.add(received_, keep);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(keep));
}

asio::awaitable<void> RtuClient::await_owed_reply(log::RecordBuffer& log) {
    using namespace runtime::awaitable_operators;
    // The abandoned request may have been answered already (its reply, or the start of it, is
    // then in `received_` or waiting in the port). Each time bytes arrive the quiet time starts
    // again: bytes on the line may be the owed reply on its way. A line that never falls quiet
    // holds the next request back for owed_reply_limit_ at most.
    const auto give_up = std::chrono::steady_clock::now() + owed_reply_limit_;
    const auto busy_line = [&] {
        QN_DEFER_WARN(log, "the line did not fall quiet within {} after a cancelled request: the next request goes out",
                      debug_fmt::duration(owed_reply_limit_));
    };
    while (abandoned_) {
        if (auto found = find_reply(received_, slave_, *abandoned_)) {
            // No call has taken a frame since the cancel (abandon() cleared owed_reply_taken_):
            // this is the cancelled request's reply.
            discards_.before_request.add(std::span<const std::uint8_t>(received_).first(found->begin));
            note_late(LateKind::CancelledRequest, found->begin, found->end);
            received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
            abandoned_.reset();
            owed_reply_taken_ = false;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= give_up) {
            busy_line();
            break;
        }
        const bool last_wait = now + kOwedReplyGuard >= give_up;
        asio::steady_timer quiet(co_await asio::this_coro::executor, last_wait ? give_up : now + kOwedReplyGuard);
        auto first =
            co_await (port_->async_read_some(asio::buffer(read_buffer_), runtime::as_tuple(asio::use_awaitable)) ||
                      quiet.async_wait(runtime::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) {
            // Quiet for the guard time, or out of time. The reply may still come later: the
            // shape check of is_stale() stays armed for it (abandoned_ is kept).
            if (std::get<0>(std::get<1>(first)) == asio::error::operation_aborted) {
                throw asio::system_error(asio::error::operation_aborted);
            }
            if (last_wait) busy_line();
            break;
        }
        auto [read_error, n] = std::get<0>(first);
        if (read_error == asio::error::operation_aborted) throw asio::system_error(read_error);
        if (read_error) break;  // the request's own write or read reports the failure
        received_.insert(received_.end(), read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        // Bytes that cannot belong to the owed reply would otherwise pile up on a babbling line.
        if (received_.size() > kMaxAduLength) drop_what_cannot_be_the_owed_reply(discards_.before_request);
    }
    // What came meanwhile is dropped with the rest before the request (discard_received).
    reply_owed_ = false;
}

std::optional<Result<Response>> RtuClient::take_reply(const Request& request) {
    while (auto found = find_reply(received_, slave_, request)) {
        const std::span<const std::uint8_t> all(received_);
        discards_.not_the_reply.add(all.first(found->begin));
        const LateKind kind = late_kind();
        const bool stale = found->response.ok() && is_stale(found->response.value(), request);
        if (stale) note_late(kind, found->begin, found->end);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(found->end));
        if (!stale) return std::move(found->response);
    }
    // A reply is at most kMaxAduLength bytes long: older bytes can no longer begin one.
    if (received_.size() > kMaxAduLength) {
        const std::size_t old = received_.size() - kMaxAduLength;
        discards_.not_the_reply.add(received_, old);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(old));
    }
    return std::nullopt;
}

bool RtuClient::record_slot(std::chrono::steady_clock::time_point now) {
    // At most kDiscardRecordsPerSecond records in any second: the one that many records back
    // must have gone out a second ago.
    auto& oldest = budget_.sent[budget_.next];
    if (now - oldest < std::chrono::seconds(1)) return false;
    oldest = now;
    budget_.next = (budget_.next + 1) % budget_.sent.size();
    return true;
}

bool RtuClient::record_allowed(std::chrono::steady_clock::time_point now, std::size_t bytes, std::size_t frames) {
    if (record_slot(now)) return true;
    ++budget_.held_records;
    budget_.held_bytes += bytes;
    budget_.held_frames += frames;
    return false;
}

void RtuClient::report_discards(log::RecordBuffer& log) noexcept {
    CallDiscards call = std::exchange(discards_, {});
    if (!log::level_passes(log::Level::Warn)) return;
    if (call.before_request.empty() && call.not_the_reply.empty() && call.late.empty() && budget_.held_records == 0) {
        return;  // most calls: nothing to report
    }
    try {
        const auto now = std::chrono::steady_clock::now();
        if (budget_.held_records > 0 && record_slot(now)) {
            QN_DEFER_WARN(log, "held back {} of discarded bytes, {} holding {}",
                          counted(budget_.held_records, "record", "records"),
                          counted(budget_.held_bytes, "byte", "bytes"), counted(budget_.held_frames, "frame", "frames"));
            budget_.held_records = budget_.held_bytes = budget_.held_frames = 0;
        }
        const auto run = [&](const DiscardedBytes& d, std::string_view what) {
            if (d.empty() || !record_allowed(now, d.bytes, d.frames)) return;
            QN_DEFER_WARN(log, "discarded {}, {} holding {}: {}", what, counted(d.bytes, "byte", "bytes"),
                          counted(d.frames, "frame", "frames"), shown(d.head, d.bytes));
        };
        run(call.before_request, "bytes received before the request");
        for (const auto& late : call.late) {
            if (!record_allowed(now, late.bytes, 1)) continue;
            if (late.kind == LateKind::CancelledRequest) {
                QN_DEFER_WARN(log, "discarded the late reply to a cancelled request: {}", shown(late.head, late.bytes));
            } else {
                QN_DEFER_WARN(log,
                              "discarded a second reply to the previous request (the first one, taken for it, was "
                              "likely the late reply to a cancelled request): {}",
                              shown(late.head, late.bytes));
            }
        }
        run(call.not_the_reply, "bytes that are not the awaited reply");
    } catch (const std::exception&) {
        // A record that cannot be made (out of memory) is dropped, never worth a fault.
    }
}

asio::awaitable<Result<Response>> RtuClient::call(Request request, log::RecordBuffer& log) {
    if (!port_) co_return Error("disconnected");
    auto adu = encode_request(slave_, request);
    if (!adu.ok()) co_return adu.error();
    const bool broadcast = slave_ == kBroadcastSlave;
    if (broadcast && request.is_read()) {
        co_return Error("no reply comes to a broadcast request: registers cannot be read from slave id 0");
    }

    // What the call throws away is reported once it has ended, however it ends.
    struct Report {
        RtuClient& client;
        log::RecordBuffer& log;
        ~Report() { client.report_discards(log); }
    } report{*this, log};

    // A reply still owed to a cancelled request must not meet this request on the line.
    if (reply_owed_) co_await await_owed_reply(log);
    // Bytes that came before the request is sent cannot be its reply.
    discard_received();

    // Until the reply has been taken, the request counts as abandoned: a cancellation or a
    // transport error leaves it so, and its reply may still arrive. What has been received so
    // far and cannot be the start of that reply is dropped (and logged) now, so that a call that
    // ends without a reply still leaves a trace of what it threw away.
    struct InFlight {
        RtuClient& client;
        const Request& request;
        bool done = false;
        ~InFlight() {
            if (!done) client.abandon(request);
        }
    } in_flight{*this, request};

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

    for (;;) {
        auto [read_error, n] =
            co_await port_->async_read_some(asio::buffer(read_buffer_), runtime::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::operation_aborted) throw asio::system_error(read_error);
        if (read_error) co_return Error(read_error.message());
        received_.insert(received_.end(), read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(n));

        if (auto reply = take_reply(request)) {
            in_flight.done = true;
            co_return std::move(*reply);
        }
    }
}

}  // namespace qn::modbus
