// A small Modbus RTU client: request encoding, reply recognition and one request/reply exchange
// at a time over a serial port, for the functions the hand needs (0x03, 0x04, 0x06, 0x10).
//
// Framing: slave id, function code, data, CRC-16/MODBUS (low byte first). A reply is picked out
// of the received bytes by slave id, function code (or the function code with bit 7 set for an
// exception reply), its length and its CRC: bytes before it (line noise, the rest of an earlier
// reply) and frames that are not the awaited reply are skipped, and a reply split over several
// reads is put together. Exception replies are results, not errors; errors are transport
// failures only (I/O errors, "disconnected", a reply that cannot be a valid one).
//
// What the client skips is counted, not written out byte by byte: a line that babbles megabytes
// must cost no more than reading them. At the end of each call a Warn record under
// qn_device_sdk::utils::modbus says how many bytes it discarded before its request went out, and
// another how many while it waited for the reply, each with how many recognisable frames
// (CRC-valid replies of any slave, read requests) were among them and the first
// kShownDiscardedBytes of them: "discarded bytes received before the request, <n> bytes holding
// <m> frames: [..]", "discarded bytes that are not the awaited reply, ..."; a late reply dropped
// gets a record of its own ("discarded the late reply to a cancelled request: [..]", or "discarded
// a second reply to the previous request (..): [..]" when the call before may have taken the late
// reply, see below). At most kDiscardRecordsPerSecond such records go out in a second; those
// held back are counted, and the next record that goes out is preceded by "held back <k> records
// of discarded bytes, <n> bytes holding <m> frames". The records go into the caller's record
// buffer, since a call runs under the connection's lock.
//
// There is no time limit: a request waits for its reply until it arrives or until the waiting
// coroutine is cancelled. Modbus RTU carries no transaction id, so the reply to a cancelled
// request may still arrive later and be taken for the reply to the next one. Hence:
//   - everything received before a request is sent is dropped;
//   - after a cancelled request whose reply is still owed, the next request goes out only once
//     the owed reply has arrived (it is dropped) or the line has been quiet for kOwedReplyGuard;
//     on a line that never falls quiet it waits at most owed_reply_limit() (Warn "the line did
//     not fall quiet within .."), then drops what came and goes out;
//   - while that reply may still come, a frame of exactly its shape (function, register count or
//     write echo) is skipped when it cannot be the reply to the new request.
// What remains: a reply that comes after the next request has gone out (later than the guard
// time, or than owed_reply_limit() on a line that never fell quiet) cannot be told apart by any
// Modbus master from the reply of a call in flight when it lands, if it has exactly that reply's
// shape (same function and register count). It is taken for the reply of whichever such call is
// in flight then, the next request's or a later one's. While the calls that follow the cancelled
// one get replies of its shape, the shape check stays armed, and a frame of that shape is dropped
// when it is found before the next request goes out or comes while a call of another shape waits.
// Its record says what is known: while no call of that shape has taken a frame since the cancel,
// it is "the late reply to a cancelled request". Once one has, the slave (which answers in order)
// may have sent the late reply to that call first and the call's own reply after it, so the frame
// dropped may be the own reply: it is "a second reply to the previous request (the first one,
// taken for it, was likely the late reply to a cancelled request)". Once a call of the same
// function has taken a reply of another shape (or a call of another function its reply), the late
// reply is no longer looked for: a call of that function in flight when it lands takes it
// whatever its register count, and one that lands between calls is dropped with the other bytes
// received before a request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/log_buffer.hpp"
#include "runtime/asio_compat.hpp"

namespace qn::modbus {

enum class FunctionCode : std::uint8_t {
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleRegister = 0x06,
    WriteMultipleRegisters = 0x10,
};

// Requests to slave id 0 are broadcasts: every slave acts on them and none replies.
inline constexpr std::uint8_t kBroadcastSlave = 0;
// The most registers one request may read or write: the byte count of the PDU is one byte and
// an ADU holds at most 256 bytes.
inline constexpr std::uint16_t kMaxReadQuantity = 125;
inline constexpr std::uint16_t kMaxWriteQuantity = 123;
inline constexpr std::size_t kMaxAduLength = 256;
// After a cancelled request whose reply is still owed, how long the line must stay quiet before
// the next request may go out when the owed reply does not come.
inline constexpr std::chrono::milliseconds kOwedReplyGuard{100};
// The longest that wait lasts on a line that does not fall quiet, unless a longest reply takes
// longer at the line's rate (owed_reply_limit).
inline constexpr std::chrono::milliseconds kOwedReplyLimit{1000};
// The discarded bytes a record shows, and how many discard records go out in a second.
inline constexpr std::size_t kShownDiscardedBytes = 64;
inline constexpr std::size_t kDiscardRecordsPerSecond = 5;

// The longest wait for an owed reply at `baud_rate`: kOwedReplyLimit, or the time a reply of
// kMaxAduLength bytes (10 bits each) takes on the line, in whole milliseconds, when longer.
std::chrono::milliseconds owed_reply_limit(std::uint32_t baud_rate);

struct Request {
    FunctionCode function{};
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;         // registers to read (0x03, 0x04)
    std::vector<std::uint16_t> values;  // registers to write: one (0x06) or any number (0x10)

    static Request read_holding(std::uint16_t address, std::uint16_t quantity) {
        return Request{FunctionCode::ReadHoldingRegisters, address, quantity, {}};
    }
    static Request read_input(std::uint16_t address, std::uint16_t quantity) {
        return Request{FunctionCode::ReadInputRegisters, address, quantity, {}};
    }
    static Request write_single(std::uint16_t address, std::uint16_t value) {
        return Request{FunctionCode::WriteSingleRegister, address, 0, {value}};
    }
    static Request write_multiple(std::uint16_t address, std::vector<std::uint16_t> values) {
        return Request{FunctionCode::WriteMultipleRegisters, address, 0, std::move(values)};
    }

    bool is_read() const {
        return function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters;
    }
};

// A normal reply to a read: the register values it carries, in order (as many as it holds).
struct RegisterValues {
    std::vector<std::uint16_t> values;
    bool operator==(const RegisterValues&) const = default;
};
// A normal reply to a write: the echoed address and value (0x06) or quantity (0x10).
struct WriteAck {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteAck&) const = default;
};
// An exception reply with its exception code.
struct ExceptionReply {
    std::uint8_t code = 0;
    bool operator==(const ExceptionReply&) const = default;
};
using Response = std::variant<RegisterValues, WriteAck, ExceptionReply>;

// The name of an exception code in log lines ("IllegalDataAddress", "Custom(12)") and its text
// in errors ("Illegal data address", "Custom").
std::string exception_name(std::uint8_t code);
std::string exception_text(std::uint8_t code);

// The ADU of `request` to `slave`. Fails for a read of more than 125 registers, a write of more
// than 123, or a single-register write without exactly one value. A multiple write of no
// values is encoded as such (quantity 0); the slave answers it with an exception.
Result<std::vector<std::uint8_t>> encode_request(std::uint8_t slave, const Request& request);

// A reply found in received bytes: where it lies and what it says (an error for a frame that is
// a reply to the request but cannot be valid, such as an odd byte count).
struct FoundReply {
    std::size_t begin = 0;
    std::size_t end = 0;
    Result<Response> response = Error("no reply");
};

// The first complete reply from `slave` to `request` in `bytes`, CRC checked, or none yet. A
// frame's start is tried at every offset, so noise before it and incomplete false starts do not
// hide it.
std::optional<FoundReply> find_reply(std::span<const std::uint8_t> bytes, std::uint8_t slave,
                                     const Request& request);

// Whether `response` has exactly the shape of a reply to `request` (same register count, same
// echo, or an exception to the same function). Frames of one function are otherwise alike.
bool has_reply_shape(const Response& response, const Request& request);

// Bytes the client threw away, counted: how many, how many recognisable frames among them,
// and the first kShownDiscardedBytes of them.
struct DiscardedBytes {
    std::size_t bytes = 0;
    std::size_t frames = 0;
    std::vector<std::uint8_t> head;
    std::size_t counted_ahead = 0;  // bytes after the last run that belong to a frame counted already

    // Counts the first `count` bytes of `buffer`, which are discarded, and the frames that begin
    // among them. The rest of `buffer` (bytes kept for now, discarded by a later call from the
    // start) may hold the end of such a frame: it is counted once.
    void add(std::span<const std::uint8_t> buffer, std::size_t count);
    void add(std::span<const std::uint8_t> run) { add(run, run.size()); }
    bool empty() const { return bytes == 0; }
};

// One Modbus RTU link over an open serial port. Not thread-safe: its owner runs one call at a
// time (the hand's connection lock), possibly from different threads one after the other.
class RtuClient {
public:
    // `baud_rate` is the line's rate, which sets owed_reply_limit().
    RtuClient(std::shared_ptr<asio::serial_port> port, std::uint8_t slave, std::uint32_t baud_rate);
    ~RtuClient();
    RtuClient(RtuClient&&) noexcept = default;
    RtuClient& operator=(RtuClient&&) noexcept = default;

    std::uint8_t slave() const { return slave_; }
    bool is_connected() const { return port_ != nullptr; }

    // Sends `request` and waits for its reply, without time limit. Errors: "disconnected" after
    // disconnect(), the operating system's text for I/O failures, the encoder's for a request
    // that cannot be sent. A write to the broadcast id completes once sent (as WriteAck of what
    // was written); a read from it fails at once, since no reply would ever come. Cancelling
    // the awaiting coroutine abandons the request (see the file comment). The Warn records of
    // discarded bytes go into `log`.
    asio::awaitable<Result<Response>> call(Request request, log::RecordBuffer& log);

    // Closes the port; every later call fails with "disconnected". Disconnecting again is a
    // success that does nothing.
    Result<void> disconnect();

private:
    // A late reply dropped, for its record: the reply to a cancelled request, or, once a call took
    // a frame of the cancelled request's shape, a second reply to that call's request.
    enum class LateKind { CancelledRequest, SecondReply };
    struct LateFrame {
        LateKind kind;
        std::vector<std::uint8_t> head;  // its first kShownDiscardedBytes bytes
        std::size_t bytes;
    };
    // What the current call has discarded, reported when it ends.
    struct CallDiscards {
        DiscardedBytes before_request;
        DiscardedBytes not_the_reply;
        std::vector<LateFrame> late;
    };
    // When the last kDiscardRecordsPerSecond records of discards went out (`sent[next]` the
    // oldest), and those held back since.
    struct DiscardRecordBudget {
        std::array<std::chrono::steady_clock::time_point, kDiscardRecordsPerSecond> sent{};
        std::size_t next = 0;
        std::size_t held_records = 0;
        std::size_t held_bytes = 0;
        std::size_t held_frames = 0;
    };

    // Waits until the reply owed to the abandoned request has arrived (and drops it) or the line
    // has been quiet for kOwedReplyGuard, at most owed_reply_limit() in all. Cancellable;
    // cancelled, the reply stays owed.
    asio::awaitable<void> await_owed_reply(log::RecordBuffer& log);
    // Reads whatever has already arrived, without waiting, into `received_`.
    void read_available();
    // Writes as much of `bytes` as the port takes now, without waiting. Returns how much it took,
    // or the error of the write.
    Result<std::size_t> write_now(std::span<const std::uint8_t> bytes);
    // Reads whatever has already arrived and drops everything received, noting whether it held
    // the reply to an abandoned request.
    void discard_received();
    // Notes `request` as abandoned before its reply came (the reply is owed from now on) and
    // drops what has been received that cannot be the start of that reply.
    void abandon(const Request& request) noexcept;
    // Drops the bytes that cannot be part of a reply to the abandoned request still arriving,
    // counting them into `into`.
    void drop_what_cannot_be_the_owed_reply(DiscardedBytes& into);
    // What a late frame found now is (see owed_reply_taken_).
    LateKind late_kind() const { return owed_reply_taken_ ? LateKind::SecondReply : LateKind::CancelledRequest; }
    // Notes the frame [begin, end) of `received_` as a late reply dropped (the caller erases it).
    void note_late(LateKind kind, std::size_t begin, std::size_t end);
    // Takes the reply to `request` out of `received_`, dropping (and counting) what comes before
    // it and late replies to an abandoned request; none while it is not complete yet.
    std::optional<Result<Response>> take_reply(const Request& request);
    // Whether the found frame is the late reply to an abandoned request rather than to `request`.
    bool is_stale(const Response& response, const Request& request);
    // The records of what the call discarded, within the budget; called at the end of each call.
    void report_discards(log::RecordBuffer& log) noexcept;
    // Whether one more discard record may go out now (taking its place in the budget).
    bool record_slot(std::chrono::steady_clock::time_point now);
    // record_slot(); a record that may not go out is counted as held back.
    bool record_allowed(std::chrono::steady_clock::time_point now, std::size_t bytes, std::size_t frames);

    // What one read takes at most: a reply needs far less, but a line full of noise is read (and
    // its bytes counted) in as few steps as the port allows.
    static constexpr std::size_t kReadChunk = 4096;

    std::shared_ptr<asio::serial_port> port_;
    std::uint8_t slave_;
    std::chrono::milliseconds owed_reply_limit_;
    std::vector<std::uint8_t> read_buffer_;  // kReadChunk bytes, filled by one read at a time
    std::vector<std::uint8_t> received_;
    // The last abandoned request whose reply may still arrive (for the shape check).
    std::optional<Request> abandoned_;
    // Set when abandoned_ is not a cancelled request but the last one, whose call took a frame
    // that had the shape of both its reply and the owed one. Replies come in order, so that frame
    // was likely the owed reply, and a frame of that shape that follows (before the next request
    // goes out, or while the next call, of another shape, waits) is named the request's own
    // second reply. Clear, such a frame is named the cancelled request's late reply.
    bool owed_reply_taken_ = false;
    // Set when a request is abandoned before its reply came: the next request waits for that
    // reply or for a quiet line first (await_owed_reply), which clears it.
    bool reply_owed_ = false;
    CallDiscards discards_;
    DiscardRecordBudget budget_;
};

}  // namespace qn::modbus
