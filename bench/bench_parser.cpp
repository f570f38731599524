// Frames per second and MB/s through the stream parser: receive_data -> checksum -> family
// decoder -> publish on the broadcast channel, with one subscriber taking every item, all on one
// thread, fed in chunks of 1,024 bytes as the serial read loop delivers them.
//
//   eeg:  EEG-cap data frames (MainApp from module 0 to 2, four samples of 108 bytes);
//   hand: hand frames (UMtrToApp from module 2 to 3), which also write their JSON document.
// Baseline printed with the figures: the raw rate of the fastest link, 32 channels x 24 bits x
// 2,000 Hz = 192,000 bytes per second. bench/bench_parser.py compares the same frames through
// Python and python protobuf.
//
// Build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_EXTENSION=OFF \
//            -DQN_BUILD_BENCH=ON && cmake --build build/bench && build/bench/bench_parser
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/message_channel.hpp"
#include "proto/msg_builder.hpp"

using namespace qn::proto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLinkBytesPerSecond = 32.0 * 3 * 2000;

std::vector<std::uint8_t> eeg_frame() {
    eeg_pb::MainApp m;
    auto* data = m.mutable_eeg()->mutable_data();
    eeg_pb::EegSample* samples[] = {data->mutable_sample_1(), data->mutable_sample_2(), data->mutable_sample_3(),
                                    data->mutable_sample_4()};
    for (int i = 0; i < 4; ++i) {
        samples[i]->set_timestamp(1000 + i);
        std::string bytes(108, '\0');
        for (int k = 0; k < 108; ++k) bytes[k] = static_cast<char>((k * 7 + i) & 0xFF);
        samples[i]->set_data(bytes);
    }
    const std::string payload = m.SerializeAsString();
    MsgBuilder builder(MsgType::Sondral);
    return builder.build_frame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, 0, 2);
}

std::vector<std::uint8_t> hand_frame() {
    hand_pb::UMtrToApp m;
    m.mutable_hand_info_resp();
    m.mutable_sys_log();
    const std::string payload = m.SerializeAsString();
    MsgBuilder builder(MsgType::Corvane);
    return builder.build_frame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, 2, 3);
}

void run(const char* name, MsgType type, const std::vector<std::uint8_t>& frame, std::size_t frames) {
    std::vector<std::uint8_t> stream;
    stream.reserve(frame.size() * frames);
    for (std::size_t i = 0; i < frames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());

    double best = 1e300;
    std::size_t received = 0;
    for (int round = 0; round < 5; ++round) {
        ChannelMsgParser parser("bench", type);
        auto receiver = parser.subscribe();
        received = 0;
        const auto start = Clock::now();
        for (std::size_t pos = 0; pos < stream.size(); pos += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, stream.size() - pos);
            parser.receive_data({stream.data() + pos, n});
            while (true) {
                auto item = receiver.try_recv();
                if (!std::holds_alternative<ParsedItem>(item)) break;
                ++received;
            }
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (received != frames) std::printf("%s: only %zu of %zu frames arrived\n", name, received, frames);
    const double fps = frames / best;
    const double mbps = stream.size() / best / 1e6;
    std::printf("%-5s %5zu-byte frames: %10.0f frames/s  %8.1f MB/s  = %7.0fx the fastest link (%.3f MB/s)\n", name,
                frame.size(), fps, mbps, stream.size() / best / kLinkBytesPerSecond, kLinkBytesPerSecond / 1e6);
}

}  // namespace

int main() {
    run("eeg", MsgType::Sondral, eeg_frame(), 20000);
    run("hand", MsgType::Corvane, hand_frame(), 20000);
}
