/*
 * Checks how parsed messages are routed to handlers. One table gives, for each message family,
 * variant and set of present fields, the names of the handlers reached, in call order. Another
 * test checks the Info lines logged for traffic that no handler takes. The last runs the dispatch
 * task over a channel fed past its capacity, checking that the missed messages are reported once
 * and that the task ends when every parser is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "proto/dispatch.hpp"
#include "runtime/cancellable_task.hpp"

using namespace qn::proto;

namespace {

// Records which handler a message reached, in order.
struct Recorder {
    std::vector<std::string> calls;
    // Each handler appends its name. The lambdas capture this, so the recorder must outlive the
    // handlers it returns.
    DispatchHandlers handlers() {
        DispatchHandlers h;
        h.store_afe_sample = [this](const kit_pb::AfeData&) { calls.push_back("afe"); };
        h.store_kit_imu_sample = [this](const kit_pb::ImuData&) { calls.push_back("kit_imu"); };
        h.update_eeg_config = [this](const eeg_pb::EegConfig&) { calls.push_back("config"); };
        h.store_eeg_samples = [this](const eeg_pb::EegData&) { calls.push_back("eeg"); };
        h.process_leadoff_data = [this](const eeg_pb::EegData&) { calls.push_back("leadoff"); };
        h.store_imu_sample = [this](const eeg_pb::ImuData&) { calls.push_back("eeg_imu"); };
        h.run_msg_resp_callback = [this](const SondralMessage&) { calls.push_back("callback"); };
        return h;
    }
};

// kit wraps a Kesto Sensor2App message and cap a Sondral Mcu2App one, both from device "dev".
ParsedItem kit(kit_pb::SensorApp m) {
    return {"dev", ParsedMessage(KestoMessage::make<KestoVariant::Sensor2App>(std::move(m)))};
}
ParsedItem cap(eeg_pb::MainApp m) {
    return {"dev", ParsedMessage(SondralMessage::make<SondralVariant::Mcu2App>(std::move(m)))};
}

}  // namespace

TEST(Dispatch, RoutesByFamilyVariantAndFields) {
    kit_pb::SensorApp afe_and_imu;
    // The mutable_ calls without setters make the fields present but empty; presence alone decides
    // which handler runs.
    afe_and_imu.mutable_afe_data();
    afe_and_imu.mutable_imu_data();
    kit_pb::SensorApp imu_only;
    imu_only.mutable_imu_data();
    eeg_pb::MainApp config_and_data;
    config_and_data.mutable_eeg()->mutable_config();
    config_and_data.mutable_eeg()->mutable_data();
    eeg_pb::MainApp eeg_empty;
    eeg_empty.mutable_eeg();
    eeg_pb::MainApp leadoff;
    // Setting lead_off_chip sends the data to the lead-off handler instead of the sample store.
    leadoff.mutable_eeg()->mutable_data()->set_lead_off_chip(static_cast<eeg_pb::LeadOffChipScope_LeadOffChip>(2));
    eeg_pb::MainApp eeg_and_imu;
    eeg_and_imu.mutable_eeg()->mutable_data();
    eeg_and_imu.mutable_imu()->mutable_data();
    eeg_pb::MainApp imu_without_data;
    imu_without_data.mutable_imu();
    eeg_pb::MainApp imu_data;
    imu_data.mutable_imu()->mutable_data();

    struct Case {
        const char* name;
        ParsedItem item;
        std::vector<std::string> expected;
    };
    // Each expected list gives handler names in call order; an empty list means no handler runs.
    const std::vector<Case> cases = {
        {"afe and imu both stored", kit(afe_and_imu), {"afe", "kit_imu"}},
        {"kit imu", kit(imu_only), {"kit_imu"}},
        {"kit without data", kit({}), {}},
        {"config before samples", cap(config_and_data), {"config", "eeg"}},
        {"eeg without config or data", cap(eeg_empty), {"callback"}},
        {"lead-off samples never stored", cap(leadoff), {"leadoff"}},
        {"eeg wins over imu", cap(eeg_and_imu), {"eeg"}},
        {"imu without data", cap(imu_without_data), {"callback"}},
        {"imu data", cap(imu_data), {"eeg_imu"}},
        {"other cap variant", {"dev", ParsedMessage(SondralMessage::make<SondralVariant::Ble2App>(eeg_pb::BleApp{}))}, {"callback"}},
        {"other kit variant", {"dev", ParsedMessage(KestoMessage::make<KestoVariant::Dongle2App>(kit_pb::DongleApp{}))}, {}},
        {"hand message", {"dev", ParsedMessage(CorvaneMessage::make<CorvaneVariant::Mtr2App>(hand_pb::UMtrToApp{}))}, {}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case keeps calls from one case out of the next.
        Recorder recorder;
        route_parsed_message(c.item, recorder.handlers());
        EXPECT_EQ(recorder.calls, c.expected) << c.name;
    }
}

TEST(Dispatch, LogLinesOfUnroutedTraffic) {
    auto& sink = qn::test::capture_sink();
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    // Drains lines left by earlier tests, so the count below sees only these three.
    sink.take();
    // No handler is set, so each message below is only logged.
    DispatchHandlers none;
    route_parsed_message({"hand-1", ParsedMessage(CorvaneMessage::make<CorvaneVariant::Mtr2App>(hand_pb::UMtrToApp{}))}, none);
    route_parsed_message({"kit", ParsedMessage(KestoMessage::make<KestoVariant::Dongle2App>(kit_pb::DongleApp{}))}, none);
    route_parsed_message({"cap", ParsedMessage(SondralMessage::make<SondralVariant::Ble2App>(eeg_pb::BleApp{}))}, none);
    auto lines = sink.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].target, "qn_device_sdk::proto::enums");
    // rfind at position 0 tests that the message starts with the prefix, leaving the rest of the
    // printed message free.
    EXPECT_EQ(lines[0].message.rfind("Received message, device_id: hand-1, message: Corvane(Mtr2App(UMtrToApp {", 0), 0u)
        << lines[0].message;
    EXPECT_EQ(lines[1].target, "qn_device_sdk::edu::data");
    EXPECT_EQ(lines[1].message.rfind("Received message: Dongle2App(DongleApp {", 0), 0u) << lines[1].message;
    EXPECT_EQ(lines[2].target, "qn_device_sdk::eeg_cap::data");
    EXPECT_EQ(lines[2].message.rfind("Received message: Ble2App(BleApp {", 0), 0u) << lines[2].message;
    for (const auto& l : lines) EXPECT_EQ(l.level, qn::log::Level::Info);
}

// The task ends once every clone of its parser is gone and the held items are consumed, and a
// lag is reported with its count while the task goes on.
TEST(Dispatch, TaskEndsWithTheChannelAndReportsLag) {
    auto& sink = qn::test::capture_sink();
    qn::log::set_max_level(qn::log::LevelFilter::Debug);
    sink.take();
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    {
        // The parser and its clone live only in this block. Leaving it drops every clone, which
        // lets the task end once the held items are consumed.
        ChannelMsgParser parser("dev", MsgType::Kesto);
        auto receiver = parser.subscribe();
        // A clone publishes on the same channel; it is fed more items than the channel holds.
        auto clone = parser.clone();
        // An empty DongleApp frame from the dongle to the application.
        std::vector<std::uint8_t> frame = {'Q', 'V', 'L', 'T', 2, 12, 0, 0, 2, 1, 0};
        // The check value is a reflected CRC-16 with polynomial 0xA001 and start value 0xFFFF over
        // the whole frame, appended low byte first.
        std::uint16_t crc = 0xFFFF;
        for (auto b : frame) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        // Five frames more than the channel holds are published before the task starts reading, so
        // the receiver falls behind by exactly five.
        for (std::size_t i = 0; i < MESSAGE_CHANNEL_CAPACITY + 5; ++i) clone.receive_data(frame);
        // The receiver is moved into the task, and its completion handler fulfils the promise
        // whatever the outcome.
        qn::runtime::spawn_cancellable(
            [](MessageReceiver rx) -> asio::awaitable<void> { co_await dispatch_parsed_messages(std::move(rx)); }(
                std::move(receiver)),
            [&ended](auto) { ended.set_value(); });
    }
    // 20 s bounds a task that never sees its channel close.
    ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto lines = sink.take();
    std::size_t lag_lines = 0, received = 0;
    for (const auto& l : lines) {
        if (l.message == "Message dispatch fell behind its parser: 5 messages were missed") ++lag_lines;
        if (l.target == "qn_device_sdk::edu::data") ++received;
    }
    EXPECT_EQ(lag_lines, 1u);
    // Each held frame is logged once under the kit data target, so exactly the channel's capacity
    // gets through.
    EXPECT_EQ(received, MESSAGE_CHANNEL_CAPACITY);
}
