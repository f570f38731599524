// Modbus RTU request encoding and reply recognition, byte for byte. The expected request frames
// were produced by an independent Modbus implementation (pymodbus' RTU framer).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "utils/crc.hpp"
#include "utils/modbus_rtu.hpp"

namespace qn::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte with stoi in base 16. A final unpaired digit is
// dropped by the i + 1 < size test.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// `body` followed by its CRC-16/MODBUS, low byte first.
Bytes with_crc(Bytes body) {
    // CRC-16/MODBUS is appended low byte first. For 01 03 00 00 00 0A the frame ends C5 CD.
    const std::uint16_t crc = utils::crc16_modbus(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

// Joins the parts in order into one byte vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ModbusEncode, RequestsMatchAnIndependentEncoder) {
    struct Case {
        std::uint8_t slave;
        Request request;
        const char* adu;
    };
    // For read_input(2000, 6) the frame is 01 04 07 d0 00 06 plus its CRC, where 07d0 is 2000. A
    // multiple write adds a byte count of two per register, and an empty write sends count 0 and
    // byte count 0.
    const std::vector<Case> cases = {
        {1, Request::read_input(2000, 6), "010407d000067085"},
        {1, Request::read_input(2006, 6), "010407d600069084"},
        {1, Request::read_input(2012, 6), "010407dc0006b086"},
        {1, Request::write_multiple(1010, {1, 2, 3}), "011003f200030600010002000391cc"},
        {1, Request::write_multiple(1010, std::vector<std::uint16_t>(6, 1000)),
         "011003f200060c03e803e803e803e803e803e8d05f"},
        {1, Request::write_multiple(1010, {}), "011003f20000007fe8"},
    };
    for (const auto& c : cases) {
        auto adu = encode_request(c.slave, c.request);
        // encode_request returns a Result; value() is only read once ok() has been asserted.
        ASSERT_TRUE(adu.ok()) << c.adu;
        EXPECT_EQ(adu.value(), hex(c.adu));
    }
}

TEST(ModbusEncode, LayoutOfEachFunction) {
    struct Case {
        std::uint8_t slave;
        Request request;
        Bytes body;  // without CRC
    };
    // Each body is the slave, the function code and the big-endian address. Reads then give the
    // register count and a single write its value. A multiple write gives the count, the byte
    // count and each value high byte first.
    const std::vector<Case> cases = {
        {0x11, Request::read_holding(0x006B, 3), {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}},
        {0x11, Request::read_input(0x0008, 1), {0x11, 0x04, 0x00, 0x08, 0x00, 0x01}},
        {0x11, Request::write_single(0x0001, 0x0003), {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}},
        {0x11, Request::write_multiple(0x0001, {0x000A, 0x0102}),
         {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
        // Signed values travel as their 16-bit patterns.
        {7, Request::write_single(1016, 65436), {7, 0x06, 0x03, 0xF8, 0xFF, 0x9C}},
    };
    for (const auto& c : cases) {
        auto adu = encode_request(c.slave, c.request);
        ASSERT_TRUE(adu.ok());
        EXPECT_EQ(adu.value(), with_crc(c.body));
    }
    // The frame check of the standard's own example: 01 03 00 00 00 0A -> C5 CD.
    EXPECT_EQ(encode_request(1, Request::read_holding(0, 10)).value(), hex("01030000000ac5cd"));
}

TEST(ModbusEncode, RefusesWhatOneRequestCannotCarry) {
    struct Case {
        Request request;
        const char* error;
    };
    // Reads allow at most 125 registers and multiple writes at most 123. A single-register write
    // must carry exactly one value. Error texts name the requested count and the limit.
    const std::vector<Case> cases = {
        {Request::read_holding(0, 126), "cannot read 126 registers in one request (at most 125)"},
        {Request::read_input(0, 65535), "cannot read 65535 registers in one request (at most 125)"},
        {Request::write_multiple(0, std::vector<std::uint16_t>(124, 1)),
         "cannot write 124 registers in one request (at most 123)"},
        {Request{FunctionCode::WriteSingleRegister, 0, 0, {1, 2}}, "a single-register write takes one value, not 2"},
    };
    for (const auto& c : cases) {
        auto adu = encode_request(1, c.request);
        ASSERT_FALSE(adu.ok());
        EXPECT_EQ(adu.error().message(), c.error);
    }
    // The limits are inclusive: 125 registers still make one read request.
    EXPECT_TRUE(encode_request(1, Request::read_input(0, 125)).ok());
    auto largest = encode_request(1, Request::write_multiple(0, std::vector<std::uint16_t>(123, 1)));
    ASSERT_TRUE(largest.ok());
    // 123 registers give slave 1 + function 1 + address 2 + count 2 + byte count 1 + data 246 +
    // CRC 2 = 255 bytes, one under kMaxAduLength.
    EXPECT_EQ(largest.value().size(), kMaxAduLength - 1);
}

TEST(ModbusExceptions, NamesAndTexts) {
    struct Case {
        std::uint8_t code;
        const char* name;
        const char* text;
    };
    // Codes 1 to 6, 8, 10 and 11 have their own names. Every other code here, including 0, 7, 9
    // and 255, is Custom(code) with the text "Custom".
    const std::vector<Case> cases = {
        {1, "IllegalFunction", "Illegal function"},
        {2, "IllegalDataAddress", "Illegal data address"},
        {3, "IllegalDataValue", "Illegal data value"},
        {4, "ServerDeviceFailure", "Server device failure"},
        {5, "Acknowledge", "Acknowledge"},
        {6, "ServerDeviceBusy", "Server device busy"},
        {7, "Custom(7)", "Custom"},
        {8, "MemoryParityError", "Memory parity error"},
        {9, "Custom(9)", "Custom"},
        {10, "GatewayPathUnavailable", "Gateway path unavailable"},
        {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
        {0, "Custom(0)", "Custom"},
        {255, "Custom(255)", "Custom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exception_name(c.code), c.name);
        EXPECT_EQ(exception_text(c.code), c.text);
    }
}

// A reply to read 3 input registers from 2000 by slave 1: 0x4142, 0x4300, 0x0000.
const Bytes kReadReply = with_crc({0x01, 0x04, 0x06, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00});
// An exception reply to the read: function 0x04 with its high bit set gives 0x84, followed by
// exception code 2.
const Bytes kReadException = with_crc({0x01, 0x84, 0x02});
// The request that both kReadReply and kReadException answer.
const Request kRead = Request::read_input(2000, 3);

TEST(ModbusReplies, FoundWhereverTheyLie) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint8_t slave;
        Request request;
        std::optional<std::size_t> begin;  // none: no reply yet
        std::optional<Response> response;
    };
    const Response values = RegisterValues{{0x4142, 0x4300, 0x0000}};
    // Leading noise and broken frames are passed over, and begin is where the first valid reply
    // starts. The reply has to match the slave and the request's function or its exception form.
    // In "bad crc then good" the first copy's last byte is replaced by 0x00, so its CRC fails and
    // the good copy starts at kReadReply.size(). An incomplete frame and a reply for another slave
    // or function both give no result.
    const std::vector<Case> cases = {
        {"plain", kReadReply, 1, kRead, 0, values},
        {"exception", kReadException, 1, kRead, 0, ExceptionReply{2}},
        {"noise before", cat({{0xFF, 0x00, 0x13}, kReadReply}), 1, kRead, 3, values},
        {"false start before", cat({{0x01, 0x04, 0xF0, 0x00}, kReadReply}), 1, kRead, 4, values},
        {"bad crc then good", cat({Bytes(kReadReply.begin(), kReadReply.end() - 1), {0x00}, kReadReply}), 1, kRead,
         kReadReply.size(), values},
        {"incomplete", Bytes(kReadReply.begin(), kReadReply.end() - 1), 1, kRead, std::nullopt, std::nullopt},
        {"only the header", {0x01, 0x04}, 1, kRead, std::nullopt, std::nullopt},
        {"other slave", kReadReply, 2, kRead, std::nullopt, std::nullopt},
        {"other function", kReadReply, 1, Request::read_holding(2000, 3), std::nullopt, std::nullopt},
        {"exception to another function", kReadException, 1, Request::read_holding(2000, 3), std::nullopt,
         std::nullopt},
        {"short reply", with_crc({0x01, 0x04, 0x02, 0x00, 0x07}), 1, kRead, 0, RegisterValues{{7}}},
        {"empty reply", with_crc({0x01, 0x04, 0x00}), 1, kRead, 0, RegisterValues{}},
        {"write echo", with_crc({0x01, 0x10, 0x03, 0xF2, 0x00, 0x06}), 1,
         Request::write_multiple(1010, std::vector<std::uint16_t>(6, 0)), 0, WriteAck{1010, 6}},
        {"single write echo", with_crc({0x01, 0x06, 0x03, 0xF2, 0x01, 0xF4}), 1, Request::write_single(1010, 500), 0,
         WriteAck{1010, 500}},
        {"write exception with custom code", with_crc({0x01, 0x90, 0x07}), 1, Request::write_multiple(1010, {1}), 0,
         ExceptionReply{7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_reply(c.bytes, c.slave, c.request);
        ASSERT_EQ(found.has_value(), c.begin.has_value());
        if (!found) continue;
        // In every case the found reply runs to the end of the buffer, so end - begin equals the
        // bytes left after begin.
        EXPECT_EQ(found->begin, *c.begin);
        ASSERT_TRUE(found->response.ok()) << found->response.error().message();
        EXPECT_EQ(found->response.value(), *c.response);
        EXPECT_EQ(found->end - found->begin, c.bytes.size() - *c.begin);
    }
}

TEST(ModbusReplies, AnOddByteCountIsAnInvalidReply) {
    // A byte count of 3 cannot hold whole 16-bit registers. The frame is still found, but its
    // response carries the error instead of values.
    auto found = find_reply(with_crc({0x01, 0x03, 0x03, 0x00, 0x01, 0x02}), 1, Request::read_holding(0, 2));
    ASSERT_TRUE(found.has_value());
    ASSERT_FALSE(found->response.ok());
    EXPECT_EQ(found->response.error().message(), "invalid reply: odd byte count 3 in a register read reply");
}

TEST(ModbusReplies, ShapeTellsRepliesOfOneFunctionApart) {
    // A register reply fits only if its value count matches the request's count. A write
    // acknowledgement must echo the address and either the count or the single write's value. An
    // exception reply fits any request.
    const Request six = Request::read_input(2000, 6);
    const Request one = Request::read_input(2024, 1);
    EXPECT_TRUE(has_reply_shape(RegisterValues{std::vector<std::uint16_t>(6, 0)}, six));
    EXPECT_FALSE(has_reply_shape(RegisterValues{std::vector<std::uint16_t>(6, 0)}, one));
    EXPECT_FALSE(has_reply_shape(RegisterValues{{1}}, six));
    const Request write = Request::write_multiple(1010, std::vector<std::uint16_t>(6, 0));
    EXPECT_TRUE(has_reply_shape(WriteAck{1010, 6}, write));
    EXPECT_FALSE(has_reply_shape(WriteAck{1016, 6}, write));
    EXPECT_FALSE(has_reply_shape(WriteAck{1010, 3}, write));
    EXPECT_TRUE(has_reply_shape(WriteAck{1009, 1}, Request::write_single(1009, 1)));
    EXPECT_FALSE(has_reply_shape(WriteAck{1009, 0}, Request::write_single(1009, 1)));
    EXPECT_TRUE(has_reply_shape(ExceptionReply{2}, six));
}

TEST(ModbusDiscards, EveryFrameIsCountedWhereverItLies) {
    // Filler that holds no function code, with frames of each kind at random offsets (so at
    // every position within the words the scan tests at once), in one run.
    test::capture_sink(log::LevelFilter::Debug);
    // With Warn records on, DiscardedBytes counts what it is given.
    log::set_max_level(log::LevelFilter::Warn);
    const std::vector<Bytes> kinds{
        with_crc({0x05, 0x84, 0x02}),                                // exception reply
        with_crc({0x02, 0x04, 0x04, 0x00, 0x0a, 0x00, 0x14}),        // read reply
        with_crc({0x07, 0x03, 0x03, 0xe8, 0x00, 0x0a}),              // read request
        with_crc({0x01, 0x06, 0x03, 0xf2, 0x01, 0xf4}),              // single write echo
        with_crc({0x01, 0x10, 0x03, 0xf2, 0x00, 0x06}),              // multiple write echo
    };
    // The fixed seed makes each of the 50 runs the same on every execution.
    std::mt19937 rng(2718);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Bytes run;
        std::size_t frames = 0;
        // Each step adds 0 to 39 filler letters (0x41 to 0x5A) and then one whole frame, until the
        // run holds at least 4000 bytes.
        while (run.size() < 4000) {
            const std::size_t filler = rng() % 40;
            for (std::size_t i = 0; i < filler; ++i) run.push_back(static_cast<std::uint8_t>('A' + rng() % 26));
            const Bytes& frame = kinds[rng() % kinds.size()];
            run.insert(run.end(), frame.begin(), frame.end());
            ++frames;
        }
        DiscardedBytes counted;
        counted.add(run);
        EXPECT_EQ(counted.bytes, run.size());
        EXPECT_EQ(counted.frames, frames);
        // head keeps only the first kShownDiscardedBytes bytes of the run, while bytes and frames
        // count all of it.
        EXPECT_EQ(counted.head, Bytes(run.begin(), run.begin() + kShownDiscardedBytes));
    }
    // Nothing reads the counts while Warn records are off: nothing is counted.
    log::set_max_level(log::LevelFilter::Error);
    DiscardedBytes unread;
    unread.add(kinds[0]);
    // With Warn off, add leaves the counter empty even though it was given a whole frame.
    EXPECT_TRUE(unread.empty());
    log::set_max_level(log::LevelFilter::Off);
}

}  // namespace
}  // namespace qn::modbus
