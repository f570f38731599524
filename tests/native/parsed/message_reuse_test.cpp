// Messages of decoded values that nobody received are decoded into again: the reused message
// must come out as a fresh decode of the new payload, and a value that somebody holds is never
// touched.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "parsed_test_util.hpp"
#include "proto/debug_text.hpp"
#include "proto/message_channel.hpp"
#include "proto/msg_builder.hpp"
#include "proto/wire_decoder.hpp"

using namespace qn;
using namespace qn::proto;
using namespace qn::proto::test;

namespace {

std::vector<std::uint8_t> eeg_payload(int samples, std::uint32_t first_timestamp, bool with_device_info) {
    eeg::MainApp m;
    auto* data = m.mutable_eeg()->mutable_data();
    eeg::EegSample* slots[] = {data->mutable_sample_1(), data->mutable_sample_2(), data->mutable_sample_3(),
                               data->mutable_sample_4()};
    for (int i = 0; i < samples; ++i) {
        slots[i]->set_timestamp(first_timestamp + static_cast<std::uint32_t>(i));
        slots[i]->set_data(std::string(108, static_cast<char>('a' + i)));
    }
    if (samples < 4) data->clear_sample_4();
    if (samples < 3) data->clear_sample_3();
    if (samples < 2) data->clear_sample_2();
    if (with_device_info) m.mutable_device_info()->set_model("cap");
    return serialized(m);
}

const eeg::MainApp* main_app(const ParsedMessage& m) {
    return m.sondral() != nullptr ? m.sondral()->get_if<SondralVariant::Mcu2App>() : nullptr;
}

ParsedMessage decode_eeg(const std::vector<std::uint8_t>& payload) {
    auto r = decode_frame_payload(FrameInfo{MsgType::Sondral, 2, 0, 2}, payload);
    EXPECT_TRUE(r.ok());
    return std::move(r).value().message;
}

// The text a fresh decode of `payload` gives, with no spare message on this thread.
std::string fresh_text(const std::vector<std::uint8_t>& payload) {
    eeg::MainApp m;
    EXPECT_FALSE(decode(payload, m).has_value());
    return debug_text(ParsedMessage(SondralMessage::make<SondralVariant::Mcu2App>(m)));
}

std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& payload) {
    return MsgBuilder(MsgType::Sondral).build_frame(payload, 0, 2);
}

}  // namespace

TEST(MessageReuse, ARecycledMessageIsDecodedIntoAndComesOutFresh) {
    const std::vector<std::vector<std::uint8_t>> payloads = {
        eeg_payload(4, 100, false), eeg_payload(2, 200, true), eeg_payload(4, 300, true), eeg_payload(1, 400, false),
        eeg_payload(0, 0, false),   eeg_payload(4, 500, false)};
    ParsedMessage first = decode_eeg(payloads[0]);
    const eeg::MainApp* reused = main_app(first);
    ASSERT_NE(reused, nullptr);
    recycle(std::move(first));
    for (std::size_t i = 1; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        ParsedMessage next = decode_eeg(payloads[i]);
        EXPECT_EQ(main_app(next), reused) << "the recycled message is decoded into";
        EXPECT_EQ(debug_text(next), fresh_text(payloads[i]));
        recycle(std::move(next));
    }
    // A payload that fails leaves the recycled message usable, and empty of the old values.
    const std::vector<std::uint8_t> broken = {0x1A, 0x05, 0x08};
    EXPECT_FALSE(decode_frame_payload(FrameInfo{MsgType::Sondral, 2, 0, 2}, broken).ok());
    ParsedMessage after = decode_eeg(payloads[1]);
    EXPECT_EQ(debug_text(after), fresh_text(payloads[1]));
    recycle(std::move(after));
}

TEST(MessageReuse, LongPayloadsAreNotKeptAndLeaveTheKeptMessageIntact) {
    // A kept message of an earlier payload (two samples, device info) stays kept, with what it
    // holds, while a long payload is decoded into a new message; the next short payload is then
    // decoded into the kept one and must not inherit its second sample.
    recycle(decode_eeg(eeg_payload(2, 200, true)));
    eeg::MainApp big;
    big.mutable_device_info()->set_model(std::string(5000, 'x'));
    ParsedMessage first = decode_eeg(serialized(big));
    const eeg::MainApp* long_one = main_app(first);
    recycle(std::move(first));
    const auto small = eeg_payload(1, 1, false);
    ParsedMessage next = decode_eeg(small);
    EXPECT_NE(main_app(next), long_one);
    EXPECT_EQ(debug_text(next), fresh_text(small));
}

TEST(MessageReuse, ParserWithoutReceiverReusesAndHeldValuesStayIntact) {
    ChannelMsgParser parser("cap", MsgType::Sondral);
    const auto a = eeg_payload(4, 10, true);
    const auto b = eeg_payload(2, 20, false);
    // Nobody subscribed: the message of A is taken back and serves B.
    parser.receive_data(frame_of(a));
    auto receiver = parser.subscribe();
    parser.receive_data(frame_of(b));
    auto item = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<ParsedItem>(item));
    const ParsedMessage& held = std::get<ParsedItem>(item).second;
    EXPECT_EQ(debug_text(held), fresh_text(b));
    // The held value is the receiver's own: later frames, received or not, leave it alone.
    parser.receive_data(frame_of(a));
    auto second = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<ParsedItem>(second));
    EXPECT_EQ(debug_text(std::get<ParsedItem>(second).second), fresh_text(a));
    EXPECT_EQ(debug_text(held), fresh_text(b));
}
