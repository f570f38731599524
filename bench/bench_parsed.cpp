// Messages per second on one core for the per-message work of a stream: decoding a checked
// payload into its ParsedMessage and writing the message's JSON document.
//
//   eeg: an EEG-cap MainApp (module 0 to 2) with four samples of 108 bytes each;
//   afe: a kit SensorApp (module 3 to 1) with AFE data, 8 channels of 24 bytes each.
// The payload contents are the ones bench/bench_parsed_baseline.py builds for its python
// protobuf baseline. Run alone, it prints its own rates. With --serve it times rounds on request
// for that script, which alternates them with its own rounds and prints the paired ratios: each
// line "<case> <stage> <calls>" on stdin is answered with the CPU seconds those calls took.
// Stages: decode, json, decode+json.
//
// Built with the other native benchmarks (see bench_parser.cpp): build/bench/bench_parsed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/family_decoders.hpp"
#include "proto/parsed_message.hpp"

using namespace qn::proto;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> bytes_of(const google::protobuf::Message& m) {
    const std::string s = m.SerializeAsString();
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13) & 0xff);
    return s;
}

std::vector<std::uint8_t> eeg_payload() {
    eeg_pb::MainApp m;
    m.set_msg_id(4242);
    auto* data = m.mutable_eeg()->mutable_data();
    eeg_pb::EegSample* samples[] = {data->mutable_sample_1(), data->mutable_sample_2(), data->mutable_sample_3(),
                                    data->mutable_sample_4()};
    for (unsigned i = 0; i < 4; ++i) {
        samples[i]->set_timestamp(100000 + i);
        samples[i]->set_data(pattern(108, i));
    }
    data->set_freq(eeg_pb::EegSampleRateScope::EEG_SR_2000Hz);
    data->set_gain(eeg_pb::EegSignalGainScope::EEG_GAIN_24);
    return bytes_of(m);
}

std::vector<std::uint8_t> afe_payload() {
    kit_pb::SensorApp m;
    m.set_msg_id(77);
    auto* afe = m.mutable_afe_data();
    afe->set_seq_num(123456);
    afe->set_lead_off_bits(5);
    for (unsigned c = 0; c < 8; ++c) afe->add_channel_adc_value(pattern(24, c));
    return bytes_of(m);
}

template <typename Fn>
double rate(Fn&& fn) {
    // Best of five rounds of about 0.2 s each, in calls per second.
    std::size_t n = 1000;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < n; ++i) fn();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(n) / s);
        if (s < 0.2) n = static_cast<std::size_t>(static_cast<double>(n) * 0.25 / std::max(s, 1e-6));
    }
    return best;
}

volatile std::size_t g_sink;

void bench(const char* name, FrameInfo frame, const std::vector<std::uint8_t>& payload) {
    std::string json_check;
    {
        auto d = decode_frame_payload(frame, payload);
        if (!d.ok() || write_json(d.value().message, json_check)) {
            std::fprintf(stderr, "%s: payload does not decode or write\n", name);
            std::exit(1);
        }
    }
    const double decode_rate = rate([&] {
        auto d = decode_frame_payload(frame, payload);
        g_sink = d.ok();
    });
    auto decoded = decode_frame_payload(frame, payload);
    const ParsedMessage& message = decoded.value().message;
    const double json_rate = rate([&] {
        std::string out;
        out.reserve(256);
        (void)write_json(message, out);
        g_sink = out.size();
    });
    const double copy_rate = rate([&] {
        ParsedMessage copy = message;
        g_sink = copy.family() == Family::Kesto;
    });
    const double both_rate = rate([&] {
        auto d = decode_frame_payload(frame, payload);
        std::string out;
        out.reserve(256);
        (void)write_json(d.value().message, out);
        g_sink = out.size();
    });
    std::printf("%-4s payload %4zu B, JSON %4zu B: decode %9.0f/s, json %9.0f/s, copy %9.0f/s, "
                "decode+json %9.0f msg/s\n",
                name, payload.size(), json_check.size(), decode_rate, json_rate, copy_rate, both_rate);
    std::printf("RESULT %s decode %.0f\nRESULT %s json %.0f\nRESULT %s decode+json %.0f\n", name, decode_rate,
                name, json_rate, name, both_rate);
}

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Answers "<case> <stage> <calls>" lines with the CPU seconds of that many calls.
int serve() {
    struct Case {
        FrameInfo frame;
        std::vector<std::uint8_t> payload;
        std::optional<ParsedMessage> decoded;
    };
    std::map<std::string, Case> cases;
    cases.emplace("eeg", Case{FrameInfo{MsgType::Sondral, 2, 0, 2}, eeg_payload(), std::nullopt});
    cases.emplace("afe", Case{FrameInfo{MsgType::Kesto, 2, 3, 1}, afe_payload(), std::nullopt});
    for (auto& [name, c] : cases) c.decoded.emplace(decode_frame_payload(c.frame, c.payload).value().message);
    std::string name, stage;
    std::size_t calls;
    while (std::cin >> name >> stage >> calls) {
        const Case& c = cases.at(name);
        const double start = cpu_now();
        for (std::size_t i = 0; i < calls; ++i) {
            if (stage == "decode") {
                auto d = decode_frame_payload(c.frame, c.payload);
                g_sink = d.ok();
            } else if (stage == "json") {
                std::string out;
                out.reserve(256);
                (void)write_json(*c.decoded, out);
                g_sink = out.size();
            } else {
                auto d = decode_frame_payload(c.frame, c.payload);
                std::string out;
                out.reserve(256);
                (void)write_json(d.value().message, out);
                g_sink = out.size();
            }
        }
        std::printf("%.9f\n", cpu_now() - start);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    bench("eeg", FrameInfo{MsgType::Sondral, 2, 0, 2}, eeg_payload());
    bench("afe", FrameInfo{MsgType::Kesto, 2, 3, 1}, afe_payload());
}
