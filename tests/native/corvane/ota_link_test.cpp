// The update over a pseudo-terminal: launch_ota's reader, parser and exchange against a scripted
// motor board on the other end of the line, whose replies arrive one byte at a time. Once the
// exchange has ended the port is closed, so nothing reads the line any more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "corvane/device_ota.hpp"
#include "proto/corvane/msg_builder.hpp"
#include "runtime/shared_runtime.hpp"
#include "serial/serial_port.hpp"
#include "utils/crc.hpp"
#include "corvane_test_util.hpp"

namespace qn::corvane::device_ota {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace hand_pb = qn_device_sdk::generated::corvane_proto;
using Cmd = hand_pb::OtaCmdScope;
using Status = hand_pb::OtaStatusScope;

// The motor board's end of the line: takes the enter request, the firmware information and the
// image, answering each as a board does, and records what it got.
class Board {
public:
    // Opens a pseudo-terminal pair and keeps only the master end, whose name the code under test
    // opens as a serial port. The slave is closed again at once, so the line counts as hung up
    // until that port holds it. This is why start() must come after the port is open.
    Board() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        // Raw mode on the master lets frame bytes pass through unchanged, with no echo or
        // translation of special characters.
        termios raw{};
        ::tcgetattr(master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
        ::close(slave);
        port_name_ = name;
    }
    // stop_ is set before the join, so serve() leaves its loop within one 20 ms poll, and the
    // master is closed only once no thread reads it.
    ~Board() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(master_);
    }

    const std::string& port_name() const { return port_name_; }

    // Records the size at which a data chunk is answered as the last one, then serves requests on
    // the board's own thread until stopped or hung up.
    void start(std::uint32_t image_size) {
        image_size_ = image_size;
        thread_ = std::thread([this] { serve(); });
    }

    // Waits until the other end of the line has been closed (reads fail with EIO).
    bool wait_hang_up(std::chrono::milliseconds deadline) {
        // Polls the flag set by serve() every 10 ms; the check after the loop catches a hang-up
        // that came during the last sleep.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (hung_up_) return true;
            std::this_thread::sleep_for(10ms);
        }
        return hung_up_;
    }

    // Returns a copy taken under the lock, since serve() writes the image on the board thread.
    Bytes image() {
        std::lock_guard<std::mutex> guard(mutex_);
        return image_;
    }

    // When set before start(), answers each request instead of the usual board: the replies to
    // send, or none for the usual answer.
    std::function<std::optional<std::vector<hand_pb::MtrOtaResp>>(const hand_pb::OtaOpReq&)> answer;

    // Whether the other end of the line is closed right now (no process has it open).
    bool line_closed() const {
        // A zero timeout makes this an instant check; it reports closed only when poll flags
        // POLLHUP on the master.
        pollfd p{master_, 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }
    std::vector<int> commands() {
        std::lock_guard<std::mutex> guard(mutex_);
        return commands_;
    }

private:
    // Wraps the reply in the board-to-app message, frames it with the shared header builder and
    // writes the frame to the master.
    void send(const hand_pb::MtrOtaResp& reply) {
        hand_pb::UMtrToApp message;
        *message.mutable_ota_resp() = reply;
        const std::string payload = message.SerializeAsString();
        const Bytes frame = proto::corvane::corvane_header().build_frame(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), 2, 3);
        for (std::uint8_t b : frame) {  // one byte per write: the reader sees many short reads
            (void)::write(master_, &b, 1);
            // The pause between bytes keeps them from being merged into one read on the other
            // side, so the reader under test has to reassemble frames.
            std::this_thread::sleep_for(100us);
        }
    }

public:
    // Builds one board reply; when an offset is given, it is stored as the next offset the board
    // expects.
    static hand_pb::MtrOtaResp reply(int code, int status, std::optional<std::uint32_t> offset = std::nullopt) {
        hand_pb::MtrOtaResp r;
        r.set_cmd_code(static_cast<hand_pb::OtaCmdScope::OtaCmd>(code));
        r.set_cmd_status(static_cast<hand_pb::OtaStatusScope::OtaStatus>(status));
        if (offset) r.mutable_cmd_extra_info()->set_next_offset_expected(*offset);
        return r;
    }

private:

    // Runs on the board thread. Each request is recorded before it is answered, so commands() also
    // lists requests whose answer was overridden.
    void handle(const hand_pb::OtaOpReq& req) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            commands_.push_back(req.cmd_code());
        }
        if (answer) {
            // An answer that returns nullopt falls through to the usual board below; one that
            // returns an empty vector sends nothing at all.
            if (auto replies = answer(req)) {
                for (const auto& r : *replies) send(r);
                return;
            }
        }
        switch (req.cmd_code()) {
            case Cmd::OTACMD_ENTER_OTA:
                // Entering takes two replies, preparation and then started, each sent as its own
                // frame.
                send(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_ENTER_OTA_PREP));
                send(reply(Cmd::OTACMD_ENTER_OTA, Status::OK_OTA_STARTED));
                break;
            case Cmd::OTACMD_SEND_FW_INFO:
                // The firmware information is accepted with next offset 0, so the transfer begins
                // at the start of the image.
                send(reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, 0));
                break;
            case Cmd::OTACMD_SEND_FW_DATA: {
                std::size_t have = 0;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    const auto& d = req.firmware_data();
                    // The image grows to the end of the chunk and the bytes go at the chunk's
                    // offset, so a repeated or out-of-order chunk still lands in place.
                    image_.resize(std::max<std::size_t>(image_.size(), d.offset() + d.data().size()));
                    std::copy(d.data().begin(), d.data().end(), image_.begin() + d.offset());
                    // have is the end of this chunk, not a count of bytes received. With 1180 as
                    // the size, a chunk ending at 998 is answered accepted with next offset 998. A
                    // chunk ending at or past 1180 is answered updated.
                    have = d.offset() + d.data().size();
                }
                if (have >= image_size_) {
                    send(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_UPDATED));
                } else {
                    send(reply(Cmd::OTACMD_SEND_FW_DATA, Status::OK_FW_DATA_ACCEPTED, static_cast<std::uint32_t>(have)));
                }
                break;
            }
            default:
                // Other commands are recorded but get no reply.
                break;
        }
    }

    void serve() {
        Bytes buffer;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 20 ms timeout lets the loop notice stop_ while the line is idle.
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t chunk[2048];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            // On a pty master, EIO means no process has the other end open, so the thread records
            // the hang-up and ends.
            if (n < 0 && errno == EIO) {
                hung_up_ = true;  // no process has the other end open any more
                return;
            }
            if (n <= 0) continue;
            buffer.insert(buffer.end(), chunk, chunk + n);
            // A frame is an 8-byte header whose bytes 6 and 7 hold the payload length big-endian.
            // The payload follows, padded to a multiple of four, then a 4-byte big-endian CRC over
            // everything before it. For example, length 10 pads by 2 to a total of 24, and length
            // 12 also totals 24 with no padding.
            while (buffer.size() >= 8) {
                const std::size_t length = (std::size_t{buffer[6]} << 8) | buffer[7];
                const std::size_t total = 8 + length + (4 - length % 4) % 4 + 4;
                // A partial frame stays in the buffer until later reads complete it.
                if (buffer.size() < total) break;
                const std::uint32_t stored = (std::uint32_t{buffer[total - 4]} << 24) |
                                             (std::uint32_t{buffer[total - 3]} << 16) |
                                             (std::uint32_t{buffer[total - 2]} << 8) | buffer[total - 1];
                // A bad CRC or an unparsable payload fails the test, but the frame is still
                // consumed, so parsing stays aligned on the next frame.
                EXPECT_EQ(stored, utils::crc32_words(std::span<const std::uint8_t>(buffer.data(), total - 4)));
                hand_pb::UAppToMtr request;
                EXPECT_TRUE(request.ParseFromArray(buffer.data() + 8, static_cast<int>(length)));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
                // The replies to this request are sent from here, before the next buffered frame
                // is parsed.
                handle(request.ota_operation_request());
            }
        }
    }

    int master_ = -1;
    std::string port_name_;
    std::uint32_t image_size_ = 0;
    std::thread thread_;
    // stop_ and hung_up_ are atomic because the test thread and the board thread both use them.
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    // Guards image_ and commands_, which the board thread writes and the test reads.
    std::mutex mutex_;
    Bytes image_;
    std::vector<int> commands_;
};

// Runs a full update of a 1180-byte image through the usual board. It checks the states, progress,
// received image and command order, then that the line is released.
TEST(OtaLink, UpdateOverALineThenThePortIsClosed) {
    test::capture_sink(log::LevelFilter::Debug);
    Board board;
    Bytes image(1180);
    // Each byte is i ^ (i >> 3) truncated to eight bits (index 9 gives 9 ^ 1 = 8), so a chunk
    // written at the wrong offset shows up as a mismatch.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ (i >> 3));
    // image_size 1180, version 2, checksum 0x01020304
    Bytes file = image;
    // The trailer goes after the image, so the file is the image followed by its description.
    const Bytes trailer = test_util::dfu_trailer(1180, 2, 0x01020304, 9);
    file.insert(file.end(), trailer.begin(), trailer.end());
    const test_util::TempDir dir;
    const std::string path = dir.file("image.bin", file);

    std::mutex mutex;
    std::condition_variable done;
    std::vector<DfuState> states;
    std::vector<float> progress;
    DfuContext context;
    context.state = DfuState::Starting;
    // Both callbacks record under the test's mutex, which the wait below also uses; only state
    // changes notify the waiter.
    context.state_callback = std::make_shared<const DfuStateCallback>([&](DfuState s) {
        std::lock_guard<std::mutex> guard(mutex);
        states.push_back(s);
        done.notify_all();
    });
    context.progress_callback = std::make_shared<const DfuProgressCallback>([&](float f) {
        std::lock_guard<std::mutex> guard(mutex);
        progress.push_back(f);
    });

    log::RecordBuffer records;
    auto loaded = load_dfu_file(path, records);
    ASSERT_TRUE(loaded.ok());
    auto port = serial::open_serial_port(runtime::shared_runtime().get_executor(), board.port_name(), kOtaBaudRate);
    ASSERT_TRUE(port.ok());
    // The info is copied before the loaded file is moved into the launch, and it gives the board
    // the size at which to answer updated.
    const DfuImageInfo loaded_info = loaded.value().info();
    // Started only after the port is open, so serve() does not take the not-yet-opened line for a
    // hang-up.
    board.start(loaded_info.image_size);
    launch_ota(OtaLaunch{std::move(port).value(), context, std::move(loaded).value(), 12});

    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock, so a Completed reported before the wait begins
        // is not missed; 10 s bounds a stalled exchange.
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] {
            return !states.empty() && states.back() == DfuState::Completed;
        }));
        EXPECT_EQ(states, (std::vector<DfuState>{DfuState::Started, DfuState::Transfer, DfuState::Completed}));
        EXPECT_EQ(progress, (std::vector<float>{998.0f / 1180.0f, 1.0f}));
    }
    EXPECT_EQ(loaded_info, (DfuImageInfo{1180, 2, 0x01020304}));
    EXPECT_EQ(board.image(), image);
    // The board records every request it parses, so a repeated or extra request would change this
    // list.
    EXPECT_EQ(board.commands(), (std::vector<int>{Cmd::OTACMD_ENTER_OTA, Cmd::OTACMD_SEND_FW_INFO,
                                                  Cmd::OTACMD_SEND_FW_DATA, Cmd::OTACMD_SEND_FW_DATA,
                                                  Cmd::OTACMD_SEND_FW_DATA}));
    // The exchange has ended: its reader stops and the port is closed.
    EXPECT_TRUE(board.wait_hang_up(std::chrono::seconds(60)));
}

// Every end of an update, Completed or Aborted, stops its reader and closes its port before it
// is reported: when the final state reaches the callback, nothing holds the line any more.
TEST(OtaLink, EveryEndClosesTheLineBeforeItIsReported) {
    test::capture_sink(log::LevelFilter::Debug);
    using Replies = std::optional<std::vector<hand_pb::MtrOtaResp>>;
    // kSize is both the image size written into the file and the board's completion threshold.
    static constexpr std::uint32_t kSize = 1000;
    struct Case {
        const char* name;
        std::function<Replies(const hand_pb::OtaOpReq&)> answer;
        DfuState end;
    };
    // The first case keeps the usual board; each other case overrides one reply and expects the
    // end state given.
    const std::vector<Case> cases{
        {"completed", nullptr, DfuState::Completed},
        // cmd_code 5 has no name: such replies have no JSON form, yet the exchange must see them.
        {"completed with a cmd_code that has no name",
         [](const hand_pb::OtaOpReq& req) -> Replies {
             // Only the chunk reaching kSize gets the reply with code 5; every earlier request
             // gets the usual answer.
             if (req.cmd_code() == Cmd::OTACMD_SEND_FW_DATA && req.firmware_data().offset() + req.firmware_data().data().size() >= kSize) {
                 return std::vector{Board::reply(5, Status::OK_FW_UPDATED)};
             }
             return std::nullopt;
         },
         DfuState::Completed},
        {"a reply with a cmd_code that has no name",
         [](const hand_pb::OtaOpReq& req) -> Replies {
             // The firmware information is answered with code 5 and an accepted status instead of
             // OK_FW_INFO.
             if (req.cmd_code() == Cmd::OTACMD_SEND_FW_INFO) return std::vector{Board::reply(5, Status::OK_FW_DATA_ACCEPTED)};
             return std::nullopt;
         },
         DfuState::Aborted},
        {"an offset at the image's end",
         [](const hand_pb::OtaOpReq& req) -> Replies {
             if (req.cmd_code() == Cmd::OTACMD_SEND_FW_INFO) {
                 // The next offset expected equals the image size, so no data is left to send.
                 return std::vector{Board::reply(Cmd::OTACMD_SEND_FW_INFO, Status::OK_FW_INFO, kSize)};
             }
             return std::nullopt;
         },
         DfuState::Aborted},
    };
    // Every byte is 0x5A; here only the end state and the closing of the line are checked.
    Bytes file(kSize, 0x5A);
    const Bytes trailer = test_util::dfu_trailer(kSize, 1, 0, 0);
    file.insert(file.end(), trailer.begin(), trailer.end());
    const test_util::TempDir dir;
    const std::string path = dir.file("image.bin", file);

    // Each case gets its own board and pty, so a line left open by one case cannot mask another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        // Set before start(), since handle() reads it on the board thread.
        board.answer = c.answer;
        std::mutex mutex;
        std::condition_variable done;
        std::vector<DfuState> states;
        std::optional<bool> closed_when_reported;
        DfuContext context;
        context.state = DfuState::Starting;
        context.state_callback = std::make_shared<const DfuStateCallback>([&](DfuState s) {
            // The line is checked inside the callback, at the moment of the report and before
            // taking the mutex; a later check could see a close that came after the report.
            const bool closed = board.line_closed();
            std::lock_guard<std::mutex> guard(mutex);
            states.push_back(s);
            // Only final states fill closed_when_reported, and the wait below ends on the first
            // one.
            if (s == DfuState::Completed || s == DfuState::Aborted) closed_when_reported = closed;
            done.notify_all();
        });
        log::RecordBuffer records;
        auto loaded = load_dfu_file(path, records);
        ASSERT_TRUE(loaded.ok());
        auto port = serial::open_serial_port(runtime::shared_runtime().get_executor(), board.port_name(), kOtaBaudRate);
        ASSERT_TRUE(port.ok());
        board.start(kSize);
        launch_ota(OtaLaunch{std::move(port).value(), context, std::move(loaded).value(), 12});

        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return closed_when_reported.has_value(); }))
            << "the update did not end; states so far: " << states.size();
        // states is not empty here, because closed_when_reported is set only in the same step that
        // pushes a state.
        EXPECT_EQ(states.back(), c.end);
        EXPECT_TRUE(*closed_when_reported) << "the line was still open when the end was reported";
    }
}

}  // namespace
}  // namespace qn::corvane::device_ota
