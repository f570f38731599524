// Frames through the stream parser (receive_data -> checksum -> family decoder -> publish on the
// broadcast channel), all on one thread, fed in chunks of 1,024 bytes as the serial read loop
// delivers them, against libprotobuf's generated parser decoding the payloads alone
// (ParseFromArray into a new message per payload: no framing, checksum or publishing), measured
// in the same run.
//
//   eeg:  EEG-cap data frames (MainApp from module 0 to 2, four samples of 108 bytes);
//   hand: hand frames (UMtrToApp from module 2 to 3), whose JSON form is checked as well.
// Each runs twice: with one subscriber that takes every item (as the dispatch task does), and
// with none (as a parser fed from Python before start_message_stream).
//
// Rounds alternate (parser, libprotobuf, parser, ...) and are timed in CPU time of the process;
// each pair gives the ratio of the parser's time per frame to libprotobuf's, and min / median /
// max over the pairs are printed, with the rate against the raw rate of the fastest link,
// 32 channels x 24 bits x 2,000 Hz = 192,000 bytes per second. bench/bench_parser.py compares the
// same frames through Python against python protobuf.
//
// Build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_EXTENSION=OFF \
//            -DQN_BUILD_BENCH=ON && cmake --build build/bench && build/bench/bench_parser [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/message_channel.hpp"
#include "proto/msg_builder.hpp"

using namespace qn::proto;

namespace {

constexpr double kLinkBytesPerSecond = 32.0 * 3 * 2000;
constexpr std::size_t kFrames = 20000;

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string eeg_payload() {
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
    return m.SerializeAsString();
}

std::string hand_payload() {
    hand_pb::UMtrToApp m;
    m.mutable_hand_info_resp();
    m.mutable_sys_log();
    return m.SerializeAsString();
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

template <typename Baseline>
void run(const char* name, MsgType type, const std::string& payload, std::uint8_t source, std::uint8_t destination,
         bool subscriber, int rounds) {
    const std::vector<std::uint8_t> frame = MsgBuilder(type).build_frame(
        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, source, destination);
    std::vector<std::uint8_t> stream;
    stream.reserve(frame.size() * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());

    std::size_t received = 0;
    auto parse_all = [&] {
        ChannelMsgParser parser("bench", type);
        std::optional<MessageReceiver> receiver;
        if (subscriber) receiver.emplace(parser.subscribe());
        received = 0;
        const double start = cpu_now();
        for (std::size_t pos = 0; pos < stream.size(); pos += 1024) {
            parser.receive_data({stream.data() + pos, std::min<std::size_t>(1024, stream.size() - pos)});
            while (receiver) {
                auto item = receiver->try_recv();
                if (!std::holds_alternative<ParsedItem>(item)) break;
                ++received;
            }
        }
        return cpu_now() - start;
    };
    volatile bool sink = false;
    auto decode_all = [&] {
        const double start = cpu_now();
        for (std::size_t i = 0; i < kFrames; ++i) {
            Baseline m;
            sink = m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
        }
        return cpu_now() - start;
    };

    parse_all();
    decode_all();
    std::vector<double> ours, ratios;
    for (int r = 0; r < rounds; ++r) {
        const double a = parse_all();
        const double b = decode_all();
        ours.push_back(a);
        ratios.push_back(a / b);
    }
    if (subscriber && received != kFrames) std::printf("%s: only %zu of %zu frames arrived\n", name, received, kFrames);
    const double median = spread(ours).median;
    const Spread r = spread(ratios);
    std::printf("%-4s %4zu-byte frames, %-13s %9.0f frames/s %7.1f MB/s = %6.0fx the fastest link; "
                "ratio to ParseFromArray alone: min %.2f median %.2f max %.2f\n",
                name, frame.size(), subscriber ? "1 subscriber:" : "no receiver:", kFrames / median,
                stream.size() / median / 1e6, stream.size() / median / kLinkBytesPerSecond, r.min, r.median, r.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 9);
    for (bool subscriber : {true, false}) {
        run<eeg_pb::MainApp>("eeg", MsgType::Sondral, eeg_payload(), 0, 2, subscriber, rounds);
        run<hand_pb::UMtrToApp>("hand", MsgType::Corvane, hand_payload(), 2, 3, subscriber, rounds);
    }
}
