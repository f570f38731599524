// Throughput of the frame loop against a plain copy of the same bytes.
//
// Built by the native benchmark tree (see README, "Benchmarks"):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_EXTENSION=OFF \
//         -DQN_BUILD_BENCH=ON && cmake --build build/bench --target bench_frames
//   build/bench/bench_frames
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

using namespace qn;
using namespace qn::proto;
using Clock = std::chrono::steady_clock;

namespace {

struct Message {
    std::size_t size;
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The stream is built from a fixed seed, so every run times the same bytes; the Corvane frames go
// from 2 to 3 and the others from 3 to 1.
void bench(MsgType type, std::size_t payload_size, std::size_t chunk) {
    MsgBuilder builder(type);
    std::mt19937 rng(1);
    std::vector<std::uint8_t> stream;
    // Appends whole frames until at least 64 << 20 = 67,108,864 bytes, so the last frame may carry
    // the stream past that size.
    while (stream.size() < (64u << 20)) {
        std::vector<std::uint8_t> payload(payload_size);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        const auto f = builder.build_frame(payload, type == MsgType::Corvane ? 2 : 3, type == MsgType::Corvane ? 3 : 1);
        stream.insert(stream.end(), f.begin(), f.end());
    }

    std::size_t published = 0;
    BasicMsgParser<Message> parser(
        "bench", type,
        [](const FrameInfo&, std::span<const std::uint8_t> p) -> Result<Decoded<Message>> {
            // Keeps only the payload size, so the timing covers the parser's own work rather than
            // real payload decoding.
            return Decoded<Message>{Message{p.size()}, std::nullopt};
        },
        [&](const std::string&, Message&&) { ++published; });

    auto t0 = Clock::now();
    // Feeds the stream in pieces of `chunk` bytes, with a shorter tail: a 100-byte stream at chunk
    // 64 goes as 64 then 36.
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        parser.receive_data(std::span<const std::uint8_t>(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
    }
    const double parse_s = seconds_since(t0);

    std::vector<std::uint8_t> sink(chunk);
    t0 = Clock::now();
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - pos);
        std::memcpy(sink.data(), stream.data() + pos, n);
        // The empty asm with a memory clobber stops the compiler from dropping the copy, since
        // `sink` is never read.
        asm volatile("" : : "r"(sink.data()) : "memory");
    }
    const double copy_s = seconds_since(t0);

    const double mb = static_cast<double>(stream.size()) / 1e6;
    // The ratio copy_s / parse_s is the parser's speed as a share of the copy's: 0.5 means parsing
    // took twice as long.
    std::printf("%-8s payload %5zu B, chunk %5zu B: %8.1f MB/s, %9.0f frames/s (copy %8.1f MB/s, ratio %.3f)\n",
                std::string(msg_type_name(type)).c_str(), payload_size, chunk, mb / parse_s, published / parse_s,
                mb / copy_s, copy_s / parse_s);
}

}  // namespace

int main() {
    // Two families, three payload sizes and two chunk sizes give twelve runs.
    for (MsgType t : {MsgType::Kesto, MsgType::Corvane}) {
        for (std::size_t payload : {16u, 256u, 4000u}) {
            for (std::size_t chunk : {64u, 4096u}) bench(t, payload, chunk);
        }
    }
}
