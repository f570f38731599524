// The update exchange, driven without a port: replies are published on a channel as the parser
// would publish them, the requests it sends are decoded back, and its state and progress reports
// are recorded. A scripted motor board answers the requests for the complete update; a table of
// reply sequences covers the other rows of the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "corvane/device_ota.hpp"
#include "proto/corvane/msg_builder.hpp"
#include "runtime/test_support.hpp"

namespace qn::corvane::device_ota {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace hand_pb = qn_device_sdk::generated::corvane_proto;
using Cmd = hand_pb::OtaCmdScope;
using Status = hand_pb::OtaStatusScope;

constexpr std::string_view kTarget = "qn_device_sdk::corvane::device_ota";

// Returns the shared capture sink at Debug level; each test calls it before its exchange, and
// tests that read logs call take() once to drop earlier lines and again to read their own.
test::CaptureSink& sink() { return test::capture_sink(log::LevelFilter::Debug); }

// One request as it left the exchange.
struct Sent {
    // Byte 4 of the frame as read back by on_frame; with slave id 12 the chunks carry 12, with
    // slave id 1 they carry 2, and the firmware information carries 2.
    std::uint8_t destination;
    // Decoded from the frame's payload; the tests only read its ota_operation_request.
    hand_pb::UAppToMtr request;
    // Taken when on_frame ran, so tests can measure the pause before the first request and between
    // requests.
    Clock::time_point at;
};

// A reply of the motor board; `offset` set gives NextOffsetExpected, `errcode` set gives
// FirmwareInfoErrcode.
hand_pb::MtrOtaResp reply(int code, int status, std::optional<std::uint32_t> offset = std::nullopt,
                          std::optional<int> errcode = std::nullopt) {
    hand_pb::MtrOtaResp r;
    // Code and status arrive as plain ints, so rows can also build replies with values that have
    // no named constant, such as 5, 7 or 9.
    r.set_cmd_code(static_cast<hand_pb::OtaCmdScope::OtaCmd>(code));
    r.set_cmd_status(static_cast<hand_pb::OtaStatusScope::OtaStatus>(status));
    // Either optional creates cmd_extra_info; with both unset the reply has no extra information
    // at all, which several table rows rely on.
    if (offset) r.mutable_cmd_extra_info()->set_next_offset_expected(*offset);
    if (errcode) {
        r.mutable_cmd_extra_info()->set_firmware_info_errcode(
            static_cast<hand_pb::FirmwareInfoErrorScope::FirmwareInfoError>(*errcode));
    }
    return r;
}

// Wraps a reply in UMtrToApp as the Mtr2App variant under the source "test-corvane", the same
// shape the update parser publishes in the last test.
proto::ParsedItem item(const hand_pb::MtrOtaResp& r) {
    hand_pb::UMtrToApp m;
    *m.mutable_ota_resp() = r;
    return {"test-corvane", proto::ParsedMessage(proto::CorvaneMessage::make<proto::CorvaneVariant::Mtr2App>(m))};
}

// Completes at once with the given result; the exchange awaits it as the outcome of a write.
asio::awaitable<bool> written(bool ok) { co_return ok; }

// The exchange's surroundings: its channel, the requests it sent, its reports, and an image.
class Harness {
public:
    // The capacity defaults to the channel's normal one; a smaller value lets a test publish more
    // replies than the receiver can hold.
    explicit Harness(Bytes image_bytes, std::size_t capacity = proto::MESSAGE_CHANNEL_CAPACITY)
        : image_(std::move(image_bytes)) {
        // The receiver exists from construction, so replies published before run are kept, up to
        // capacity, until the exchange reads them.
        auto [tx, rx] = runtime::broadcast::channel<proto::ParsedItem>(capacity);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    // The result of send is discarded, so publishing never fails the test by itself.
    void publish(const hand_pb::MtrOtaResp& r) { (void)tx_.send(item(r)); }
    void publish(proto::ParsedItem i) { (void)tx_.send(std::move(i)); }
    // Ends the channel once the replies published so far have been taken.
    void close() { tx_ = {}; }

    // The board's answer to each request, published before the send completes.
    std::function<void(const hand_pb::OtaOpReq&)> board;
    // Whether writing a request fails (after it has been recorded).
    bool writes_fail = false;
    // How long the exchange waits for a reply, and what it calls to release the line at its end.
    std::chrono::steady_clock::duration silence = kReplySilence;
    // Default-constructed unless a test assigns it; one test sets it to count its calls and record
    // the states reported so far.
    LineRelease release;

    // Runs the exchange on the image with these trailer fields (image_size: its length) to its end.
    void run(DfuImageInfo info, std::uint8_t slave_id = 12, std::chrono::milliseconds deadline = qn::runtime::test::kPatience) {
        // The info's image_size is reported in the firmware information (1000 in the full update)
        // and is also the size the offset checks compare against.
        DfuImage image(image_, info);
        DfuContext context;
        // The context starts in Starting, and states are reported only on change, so Starting
        // itself never appears in states_.
        context.state = DfuState::Starting;
        // The callbacks lock the same mutex_ as the accessors below, so records stay consistent
        // when read while answer threads or the release hook are running.
        context.state_callback = std::make_shared<const DfuStateCallback>([this](DfuState s) {
            std::lock_guard<std::mutex> guard(mutex_);
            states_.push_back(s);
        });
        context.progress_callback = std::make_shared<const DfuProgressCallback>([this](float f) {
            std::lock_guard<std::mutex> guard(mutex_);
            progress_.push_back(f);
        });
        // Records the frame and lets the board answer before the write result is returned, so the
        // reply is already queued when the exchange next reads.
        FrameSender send = [this](Bytes frame) {
            on_frame(frame);
            return written(!writes_fail);
        };
        // Taken just before the machine starts; the first request's delay is measured from here.
        started_ = Clock::now();
        // rx_ and the context are moved into the exchange, so each Harness runs one exchange.
        auto outcome = runtime::test::run_blocking(
            run_ota_state_machine(std::move(rx_), std::move(send), std::move(context), std::move(image), slave_id,
                                  release, silence),
            deadline);
        // Index 0 is the exchange's own result; any other alternative means the deadline ran out
        // first.
        EXPECT_EQ(outcome.index(), 0u) << "the exchange did not end by itself";
    }

    // Returns a copy taken under the lock, a snapshot that later requests do not change.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    std::vector<DfuState> states() {
        std::lock_guard<std::mutex> guard(mutex_);
        return states_;
    }
    std::vector<float> progress() {
        std::lock_guard<std::mutex> guard(mutex_);
        return progress_;
    }
    Clock::time_point started() const { return started_; }

private:
    // Checks the frame layout: four magic bytes, source byte 5 equal to 3, and a big-endian length
    // in bytes 6 and 7; for example 0x01, 0xF4 gives 256 + 244 = 500 payload bytes from byte 8.
    // Padding and CRC after the payload are not checked.
    void on_frame(const Bytes& frame) {
        // magic, destination, source, length (BE), payload, padding, CRC
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{'Q', 'd', 'X', 'P'}));
        EXPECT_EQ(frame[5], 3);
        const std::size_t length = (std::size_t{frame[6]} << 8) | frame[7];
        // The request is default-constructed and filled by the parse below; the time stamp is
        // taken before parsing.
        Sent s{frame[4], {}, Clock::now()};
        EXPECT_TRUE(s.request.ParseFromArray(frame.data() + 8, static_cast<int>(length)));
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Recorded before the board answers, so sent_ keeps request order even when the board
            // publishes at once.
            sent_.push_back(s);
        }
        // Runs after the lock is released; std::mutex is not recursive, so a board that called
        // sent() under it would deadlock.
        if (board) board(s.request.ota_operation_request());
    }

    Bytes image_;
    runtime::broadcast::Sender<proto::ParsedItem> tx_;
    proto::MessageReceiver rx_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<DfuState> states_;
    std::vector<float> progress_;
    Clock::time_point started_;
};

// Byte i is (i * 31 + 7) mod 256, e.g. 7, 38, 69 for i = 0, 1, 2 and 30 for i = 9; the values
// vary, so a chunk taken from a wrong offset makes received differ from the image.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    return out;
}

// Keeps only the message text of lines logged under kTarget, in capture order.
std::vector<std::string> device_ota_lines(const std::vector<test::LogLine>& all) {
    std::vector<std::string> out;
    for (const auto& l : test::lines_of(all, kTarget)) out.push_back(l.message);
    return out;
}

// Matches whole lines only; a line that merely contains the text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(OtaExchange, CompleteUpdateDrivenByTheBoard) {
    // A busy machine can delay the last chunk as long as a pause would, so a pause is retried and
    // only fails when it shows in every attempt.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto& logs = sink();
        logs.take();
        // A 1000-byte image splits into chunks of 499, 499 and 2 bytes, as the checks below
        // expect.
        const Bytes image = pattern(1000);
        Harness h(image);
        Bytes received;
        // A board that takes the image in order and reports the update done after the last byte.
        h.board = [&](const hand_pb::OtaOpReq& req) {
            // Offset 0 in the firmware-information reply makes the first chunk start at byte 0.
            if (req.cmd_code() == Cmd::OTACMD_SEND_FW_INFO) {
                h.publish(reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0));
            } else if (req.cmd_code() == Cmd::OTACMD_SEND_FW_DATA) {
                const auto& d = req.firmware_data();
                // Each chunk must start where the previous one ended; received grows by exactly
                // the bytes sent.
                EXPECT_EQ(d.offset(), received.size());
                received.insert(received.end(), d.data().begin(), d.data().end());
                // After 1000 bytes the board reports the update done; before that it asks for the
                // next offset, 499 after the first chunk and 998 after the second.
                if (received.size() >= 1000) {
                    h.publish(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_UPDATED));
                } else {
                    h.publish(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED,
                                    static_cast<std::uint32_t>(received.size())));
                }
            }
        };
        // Both enter replies are queued before the run; the recorded frames then hold only the
        // firmware information and three chunks, four in all.
        h.publish(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_ENTER_OTA_PREP));
        h.publish(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED));
        // Size 1000, version 258 and CRC 0xDEADBEEF are checked below to reach the firmware
        // information unchanged.
        h.run(DfuImageInfo{1000, 258, 0xDEADBEEF}, 12);

        EXPECT_EQ(received, image);
        const auto sent = h.sent();
        ASSERT_EQ(sent.size(), 4u);
        const auto& info = sent[0].request.ota_operation_request();
        EXPECT_EQ(info.cmd_code(), Cmd::OTACMD_SEND_FW_INFO);
        EXPECT_EQ(info.firmware_info().image_size(), 1000u);
        EXPECT_EQ(info.firmware_info().ota_version(), 258u);
        EXPECT_EQ(info.firmware_info().crc32(), 0xDEADBEEFu);
        EXPECT_FALSE(info.has_firmware_data());
        EXPECT_EQ(sent[0].destination, 2);  // the firmware information goes to the motor board
        // Offsets and sizes of the three chunks: 0 + 499 = 499, 499 + 499 = 998, 998 + 2 = 1000.
        const std::vector<std::pair<std::uint32_t, std::size_t>> chunks{{0, 499}, {499, 499}, {998, 2}};
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& data = sent[i + 1].request.ota_operation_request();
            EXPECT_EQ(data.cmd_code(), Cmd::OTACMD_SEND_FW_DATA);
            EXPECT_EQ(data.firmware_data().offset(), chunks[i].first);
            EXPECT_EQ(data.firmware_data().data().size(), chunks[i].second);
            EXPECT_EQ(sent[i + 1].destination, 12);  // the data go to the slave id
        }
        // 200 ms before the firmware information and before the first chunk; none between chunks.
        // A stall of the machine may delay a chunk as long as a pause would, but not in every
        // attempt: a pause holds back the last chunk the full 200 ms each time.
        EXPECT_GE(sent[0].at - h.started(), 195ms);
        // 195 ms rather than 200 ms allows for timer slack.
        EXPECT_GE(sent[1].at - sent[0].at, 195ms);
        // Only the gap before the last chunk is checked: the board answers at once, so any wait
        // there is the exchange's own.
        const bool paused = sent[3].at - sent[2].at >= 195ms;
        // A pause in a non-final attempt starts the next attempt with a fresh harness; in the last
        // attempt the check below fails instead.
        if (paused && attempt + 1 < kAttempts) continue;
        EXPECT_FALSE(paused) << "the last chunk waited 200 ms or more in each of " << kAttempts << " attempts";

        EXPECT_EQ(h.states(), (std::vector<DfuState>{DfuState::Started, DfuState::Transfer, DfuState::Completed}));
        // 998/1000 equals the end of the chunk sent at offset 499 (499 + 499); no value is
        // expected for the chunk at offset 0.
        EXPECT_EQ(h.progress(), (std::vector<float>{998.0f / 1000.0f, 1.0f}));

        const auto lines = device_ota_lines(logs.take());
        for (const char* line : {"Device entered OTA prep mode", "Device entered OTA mode", "Device validated FW info",
                                 "Device validated FW info, send data, offset: 0", "Device send FW data, offset: 499",
                                 "Device send FW data, offset: 998", "OTA finished"}) {
            EXPECT_TRUE(contains(lines, line)) << line;
        }
        // A full attempt was checked, so no further attempt runs.
        break;
    }
}

TEST(OtaExchange, DataGoToTheMotorBoardForASlaveIdBelowTen) {
    sink();
    // Closing after one OK_FW_INFO reply with no offset ends the exchange after its first chunk,
    // the one request checked here.
    Harness h(pattern(600));
    h.publish(reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO));
    h.close();
    h.run(DfuImageInfo{600, 1, 1}, 1);
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, 2);
    EXPECT_EQ(sent[0].request.ota_operation_request().firmware_data().offset(), 0u);
}

// One row of the table: replies published up front, then the channel ends.
struct Scenario {
    const char* name;
    std::vector<hand_pb::MtrOtaResp> replies;
    // The offset is read from firmware_data even for firmware-information requests, where the
    // unset field yields protobuf's default 0.
    std::vector<std::pair<int, std::uint32_t>> requests;  // (cmd_code, data offset) of each request
    std::vector<DfuState> states;
    std::vector<std::string> lines;      // device_ota lines that must appear
    std::vector<std::string> absent;     // lines that must not
};

TEST(OtaExchange, ReplyTable) {
    auto& logs = sink();
    constexpr std::uint32_t kSize = 1000;
    const auto started = reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED);
    const auto fw_ok = reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0);
    // A reply that would make the exchange send a chunk, were it still running.
    const auto probe = reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, 499);
    const int info = Cmd::OTACMD_SEND_FW_INFO, data = Cmd::OTACMD_SEND_FW_DATA;
    const std::vector<Scenario> table{
        {"firmware information accepted without extra information: chunk 0",
         {reply(info, Status::OK_FW_INFO)}, {{data, 0}}, {DfuState::Transfer, DfuState::Aborted},
         {"Device validated FW info"}, {}},
        {"a data reply with a CRC error and no extra information: chunk 0 again",
         {fw_ok, reply(data, Status::ERR_FW_CRC_CHECK)}, {{data, 0}, {data, 0}}, {DfuState::Transfer, DfuState::Aborted},
         {"Device send FW data, cmd_status, 11", "Device send FW data, offset: 0"}, {}},
        {"an offset at the image's end ends the exchange without a report",
         {fw_ok, reply(data, Status::OK_FW_DATA_ACCEPTED, kSize), probe}, {{data, 0}}, {DfuState::Transfer, DfuState::Aborted},
         {"OTA offset exceeds file size, offset: 1000"}, {"OTA finished"}},
        {"an offset beyond the image's end likewise",
         {reply(data, Status::OK_FW_DATA_ACCEPTED, 5000), probe}, {}, {DfuState::Aborted},
         {"OTA offset exceeds file size, offset: 5000"}, {}},
        {"done with an unknown cmd_code still completes",
         {reply(5, Status::OK_FW_UPDATED), probe}, {}, {DfuState::Completed}, {"OTA finished"}, {}},
        {"an unknown cmd_code with another status ends the exchange",
         {reply(5, Status::OK_FW_DATA_ACCEPTED, 0), probe}, {}, {DfuState::Aborted},
         {"OTA response with unknown cmd_code: 5; OTA ends"},
         {}},
        {"a second start after Started is only logged",
         {started, started}, {{info, 0}}, {DfuState::Started, DfuState::Aborted},
         {"Device entered OTA mode", "Device entered OTA mode, while dfu_state: Started"}, {}},
        {"the offset 4294967295 matches the idle marker and is ignored",
         {reply(data, Status::OK_FW_DATA_ACCEPTED, 0xFFFFFFFFu), probe}, {{data, 499}},
         {DfuState::Transfer, DfuState::Aborted},
         {"in queue, ignore message, offset: 4294967295"}, {}},
        {"unused and reboot replies are logged",
         {reply(0, Status::UNUSED), reply(7, Status::OK_REBOOT_EXECUTED), probe}, {{data, 499}},
         {DfuState::Transfer, DfuState::Aborted},
         {"OTA response, cmd_code: 0", "OTA response, cmd_code: 7"}, {}},
        {"the board refuses update mode",
         {reply(Cmd::OTACMD_ENTER_OTA, Status::FATAL_OTA_DISABLED)}, {}, {DfuState::Aborted},
         {"Device failed to enter OTA mode, status: 13"}, {}},
        {"refused firmware information is logged as JSON and the exchange goes on",
         {reply(info, Status::ERR_FW_INFO_WRONG, std::nullopt, 3), probe}, {{data, 499}},
         {DfuState::Transfer, DfuState::Aborted},
         {R"(Device failed to validate FW info, {"cmdCode":"OTACMD_SEND_FW_INFO","cmdStatus":"ERR_FW_INFO_WRONG","cmdExtraInfo":{"firmwareInfoErrcode":"FW_CRC"}})"},
         {}},
        {"refused firmware information whose reason has no name ends the exchange",
         {reply(info, Status::ERR_FW_INFO_WRONG, std::nullopt, 99), probe}, {}, {DfuState::Aborted}, {}, {}},
        {"firmware information with an error code still sends chunk 0",
         {reply(info, Status::OK_FW_INFO, std::nullopt, 2)}, {{data, 0}}, {DfuState::Transfer, DfuState::Aborted}, {},
         {}},
    };
    // Each row gets a fresh harness and image, and take() drops the previous row's log lines.
    for (const auto& s : table) {
        SCOPED_TRACE(s.name);
        logs.take();
        Harness h(pattern(kSize));
        for (const auto& r : s.replies) h.publish(r);
        // Ending the channel after the queued replies is what aborts rows whose last state follows
        // Transfer with Aborted.
        h.close();
        h.run(DfuImageInfo{kSize, 1, 1});
        std::vector<std::pair<int, std::uint32_t>> requests;
        for (const auto& sent : h.sent()) {
            const auto& req = sent.request.ota_operation_request();
            // Pairs are compared in order, so an extra, missing or reordered request fails the
            // row.
            requests.emplace_back(req.cmd_code(), req.firmware_data().offset());
        }
        EXPECT_EQ(requests, s.requests);
        EXPECT_EQ(h.states(), s.states);
        const auto lines = device_ota_lines(logs.take());
        for (const auto& l : s.lines) EXPECT_TRUE(contains(lines, l)) << l;
        for (const auto& l : s.absent) EXPECT_FALSE(contains(lines, l)) << l;
    }
}

TEST(OtaExchange, MessagesThatAreNoUpdateReplyAreSkipped) {
    sink();
    Harness h(pattern(1000));
    hand_pb::UMtrToApp log_record;
    // A log record and a message of the Mtr2Mcu variant come first; neither yields a request, and
    // the later data reply alone yields one chunk at 499.
    log_record.mutable_sys_log()->set_message("booting");
    h.publish({"test-corvane",
               proto::ParsedMessage(proto::CorvaneMessage::make<proto::CorvaneVariant::Mtr2App>(log_record))});
    hand_pb::UMtrToMain to_main;
    h.publish({"test-corvane",
               proto::ParsedMessage(proto::CorvaneMessage::make<proto::CorvaneVariant::Mtr2Mcu>(to_main))});
    h.publish(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, 499));
    h.close();
    h.run(DfuImageInfo{1000, 1, 1});
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.sent()[0].request.ota_operation_request().firmware_data().offset(), 499u);
    // The same single value as in the full update, from the chunk at 499 ending at byte 998.
    EXPECT_EQ(h.progress(), (std::vector<float>{998.0f / 1000.0f}));
}

TEST(OtaExchange, ARepliesBacklogBeyondTheChannelIsReportedAndTheRestHandled) {
    auto& logs = sink();
    logs.take();
    // Capacity 2 against five published replies: the receiver falls 5 - 2 = 3 behind, so three
    // UNUSED replies are lost, and the fourth UNUSED and the data reply still arrive.
    Harness h(pattern(1000), 2);
    for (int i = 0; i < 4; ++i) h.publish(reply(0, Status::UNUSED));
    h.publish(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, 499));
    h.close();
    h.run(DfuImageInfo{1000, 1, 1});
    // One chunk proves the data reply after the lag was still handled.
    EXPECT_EQ(h.sent().size(), 1u);
    EXPECT_TRUE(contains(device_ota_lines(logs.take()), "Error receiving message: channel lagged by 3"));
}

TEST(OtaExchange, StateReportsOnlyOnChange) {
    int calls = 0;
    DfuContext context;
    notify_dfu_state(context, DfuState::Starting);  // no callback: nothing to call
    EXPECT_EQ(context.state, DfuState::Starting);
    context.state_callback = std::make_shared<const DfuStateCallback>([&](DfuState) { ++calls; });
    notify_dfu_state(context, DfuState::Starting);
    notify_dfu_state(context, DfuState::Started);
    notify_dfu_state(context, DfuState::Started);
    // Starting to Starting calls nothing, Starting to Started calls once, Started to Started calls
    // nothing: one call in all.
    EXPECT_EQ(calls, 1);
    trigger_dfu_progress(context, 0.5f);  // no progress callback: nothing happens
}

// ---- how the exchange ends ---------------------------------------------------------------------

// A deadline for exchanges that must end by themselves, far below the default patience.
constexpr std::chrono::milliseconds kEndsWithin{5000};

// Command codes of the recorded requests, in the order they were sent.
std::vector<int> commands_sent(Harness& h) {
    std::vector<int> out;
    for (const auto& sent : h.sent()) out.push_back(sent.request.ota_operation_request().cmd_code());
    return out;
}

TEST(OtaExchange, AFailedWriteEndsTheUpdateAsAborted) {
    sink();
    const auto started = reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED);
    const auto fw_ok = reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0);
    struct Case {
        const char* name;
        std::vector<hand_pb::MtrOtaResp> replies;  // the last would be answered, were the exchange still running
        std::vector<int> requests;
        std::vector<DfuState> states;
    };
    const std::vector<Case> cases{
        {"the firmware information", {started, fw_ok}, {Cmd::OTACMD_SEND_FW_INFO}, {DfuState::Started, DfuState::Aborted}},
        // A chunk that did not go out is no transfer.
        {"the first chunk", {fw_ok, fw_ok}, {Cmd::OTACMD_SEND_FW_DATA}, {DfuState::Aborted}},
    };
    // The channel is never closed, so only the failed write can end the exchange within
    // kEndsWithin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(pattern(1000));
        h.writes_fail = true;
        for (const auto& r : c.replies) h.publish(r);
        h.run(DfuImageInfo{1000, 1, 1}, 12, kEndsWithin);
        EXPECT_EQ(commands_sent(h), c.requests);
        EXPECT_EQ(h.states(), c.states);
        // No write succeeded, so no progress may be reported.
        EXPECT_TRUE(h.progress().empty());
    }
}

TEST(OtaExchange, ABoardThatFallsSilentEndsTheUpdateAsAborted) {
    // A short limit stands for the ten seconds here.
    auto& logs = sink();
    // With a 300 ms limit each case ends quickly; the log line below carries the limit as "300ms".
    constexpr auto kSilence = 300ms;
    const auto started = reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED);
    const auto fw_ok = reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0);
    struct Case {
        const char* name;
        std::vector<hand_pb::MtrOtaResp> replies;
        std::vector<DfuState> states;
    };
    const std::vector<Case> cases{
        {"no reply to the enter request", {}, {DfuState::Aborted}},
        {"no reply to the firmware information", {started}, {DfuState::Started, DfuState::Aborted}},
        {"no reply to the first chunk", {started, fw_ok}, {DfuState::Started, DfuState::Transfer, DfuState::Aborted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        Harness h(pattern(1000));
        h.silence = kSilence;
        for (const auto& r : c.replies) h.publish(r);
        // The channel stays open and no further reply comes, so only the silence limit can end the
        // exchange.
        h.run(DfuImageInfo{1000, 1, 1}, 12, kEndsWithin);
        // The exchange cannot end by silence before one full limit has passed since the start.
        EXPECT_GE(Clock::now() - h.started(), kSilence);
        EXPECT_EQ(h.states(), c.states);
        EXPECT_TRUE(contains(device_ota_lines(logs.take()), "No reply from the device for 300ms; OTA ends"));
    }
}

TEST(OtaExchange, TheSilenceLimitStartsAgainWithEveryReply) {
    // A slow board answers every request late; the whole update takes longer than one limit, and
    // completes. (Each answer comes well within the limit, so that a thread held up by a busy
    // machine does not make it miss.)
    sink();
    // Each answer comes 250 ms after its request, well under the 1000 ms limit, while the whole
    // update takes longer than one limit.
    constexpr auto kSilence = 1000ms;
    static constexpr auto kAnswerAfter = 250ms;
    Harness h(pattern(2000));
    h.silence = kSilence;
    // Guards answers, which the board fills during the run and the code below joins afterwards.
    std::mutex mutex;
    std::vector<std::thread> answers;
    std::uint32_t received = 0;
    h.board = [&](const hand_pb::OtaOpReq& req) {
        hand_pb::MtrOtaResp r;
        if (req.cmd_code() == Cmd::OTACMD_SEND_FW_INFO) {
            r = reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0);
        } else {
            // Next expected offset is the chunk's end; with 2000 bytes the chunks end at 499, 998,
            // 1497, 1996 and 2000, five chunks, and the last brings OK_FW_UPDATED.
            received = req.firmware_data().offset() + static_cast<std::uint32_t>(req.firmware_data().data().size());
            r = received >= 2000 ? reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_UPDATED)
                                 : reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, received);
        }
        std::lock_guard<std::mutex> guard(mutex);
        // The reply is captured by value, the harness by reference; every thread is joined below
        // while h is still alive.
        answers.emplace_back([&h, r] {
            std::this_thread::sleep_for(kAnswerAfter);
            h.publish(r);
        });
    };
    h.publish(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED));
    h.run(DfuImageInfo{2000, 1, 1}, 12, kEndsWithin);
    {
        std::lock_guard<std::mutex> guard(mutex);
        // All answer threads must finish before h, mutex and answers go out of scope.
        for (auto& t : answers) t.join();
    }
    // The firmware information and five chunks, each answered late: six waits, with the two
    // pauses of the exchange longer than a limit that only ran from the start.
    EXPECT_EQ(h.sent().size(), 6u);
    // Six answers at 250 ms add up to 1500 ms alone, beyond one limit plus one answer delay, 1250
    // ms, though no single wait reaches the limit.
    EXPECT_GT(Clock::now() - h.started(), kSilence + kAnswerAfter);
    EXPECT_EQ(h.states(), (std::vector<DfuState>{DfuState::Started, DfuState::Transfer, DfuState::Completed}));
}

TEST(OtaExchange, MessagesThatAreNoUpdateReplyDoNotKeepASilentUpdateAlive) {
    sink();
    Harness h(pattern(1000));
    h.silence = 300ms;
    // Atomic because the chatter thread reads it while the test thread sets it.
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        hand_pb::UMtrToApp log_record;
        log_record.mutable_sys_log()->set_message("still here");
        // A log record every 50 ms, far more often than the 300 ms limit; the update still aborts
        // after Started since no update reply follows.
        while (!stop) {
            h.publish({"test-corvane",
                       proto::ParsedMessage(proto::CorvaneMessage::make<proto::CorvaneVariant::Mtr2App>(log_record))});
            std::this_thread::sleep_for(50ms);
        }
    });
    h.publish(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED));
    h.run(DfuImageInfo{1000, 1, 1}, 12, kEndsWithin);
    // Set before the join, or the chatter thread would never leave its loop.
    stop = true;
    chatter.join();
    EXPECT_EQ(h.states(), (std::vector<DfuState>{DfuState::Started, DfuState::Aborted}));
}

TEST(OtaExchange, TheLineIsReleasedBeforeTheEndIsReported) {
    sink();
    struct Case {
        const char* name;
        std::vector<hand_pb::MtrOtaResp> replies;
        bool close;
        DfuState end;
    };
    const std::vector<Case> cases{
        {"completed", {reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_UPDATED)}, false, DfuState::Completed},
        {"the channel ends", {reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO)}, true, DfuState::Aborted},
        {"an unknown cmd_code", {reply(9, Status::OK_FW_DATA_ACCEPTED)}, false, DfuState::Aborted},
        {"an offset beyond the image", {reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, 1000)}, false,
         DfuState::Aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(pattern(1000));
        int releases = 0;
        std::vector<DfuState> reported_before_release;
        // Counts releases and records the states reported so far; the exchange runs to its end
        // inside run, so the references stay valid.
        h.release = [&]() -> asio::awaitable<void> {
            ++releases;
            reported_before_release = h.states();
            co_return;
        };
        for (const auto& r : c.replies) h.publish(r);
        if (c.close) h.close();
        h.run(DfuImageInfo{1000, 1, 1}, 12, kEndsWithin);
        EXPECT_EQ(releases, 1);
        const auto states = h.states();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.end);
        // Every state but the last must have been reported before the release: if states were
        // Transfer then Aborted, the release must have seen just Transfer.
        EXPECT_EQ(reported_before_release, std::vector<DfuState>(states.begin(), states.end() - 1));
    }
}

TEST(OtaExchange, TheUpdatesParserPublishesRepliesThatHaveNoJsonForm) {
    // cmd_code 5 has no name in the schema, so the reply cannot be written as JSON: the parser of
    // a MessageStream drops it (that is what Python is shown), the update's parser hands it on.
    sink();
    hand_pb::UMtrToApp message;
    *message.mutable_ota_resp() = reply(5, Status::OK_FW_UPDATED);
    const std::string payload = message.SerializeAsString();
    // Both parsers below receive this same frame, so any difference in what they publish comes
    // from the parsers alone.
    const Bytes frame = proto::corvane::corvane_header().build_frame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), 2, 3);

    proto::ChannelMsgParser stream_parser("corvane-device", proto::MsgType::Corvane);
    auto stream_items = stream_parser.subscribe();
    stream_parser.receive_data(frame);
    // Empty means the stream parser published nothing for this frame.
    EXPECT_TRUE(std::holds_alternative<runtime::broadcast::Empty>(stream_items.try_recv()));

    auto update_parser = make_ota_parser();
    auto update_items = update_parser->subscribe();
    update_parser->receive_data(frame);
    auto item = update_items.try_recv();
    ASSERT_TRUE(std::holds_alternative<proto::ParsedItem>(item));
    const auto& parsed = std::get<proto::ParsedItem>(item);
    // The source name comes from the parser made by make_ota_parser, and matches the name item()
    // uses for published replies.
    EXPECT_EQ(parsed.first, "test-corvane");
    // Null when the parsed message is not of the corvane kind, which ASSERT_NE turns into a
    // failure before the dereference.
    const auto* hand = parsed.second.corvane();
    ASSERT_NE(hand, nullptr);
    const auto* to_app = hand->get_if<proto::CorvaneVariant::Mtr2App>();
    ASSERT_NE(to_app, nullptr);
    EXPECT_EQ(to_app->ota_resp().cmd_code(), 5);
    EXPECT_EQ(to_app->ota_resp().cmd_status(), Status::OK_FW_UPDATED);
}

}  // namespace
}  // namespace qn::corvane::device_ota
