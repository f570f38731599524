// Any sequence of valid frames, cut into random chunks and interleaved with junk that holds no
// prefix, comes out complete and in order, without a single Error line.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "proto/msg_parser.hpp"
#include "test_support.hpp"

using namespace qn;
using namespace qn::proto;
using qn::test::Bytes;
using qn::test::FakeMessage;
using qn::test::FakeParser;

namespace {

bool contains(const Bytes& hay, std::span<const std::uint8_t> needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Junk of random bytes without the prefix; often ending in a proper start of the prefix, and
// often sprinkled with the prefix's first byte.
Bytes make_junk(std::mt19937& rng, std::span<const std::uint8_t> prefix) {
    for (;;) {
        Bytes j(rng() % 40);
        for (auto& b : j) b = (rng() % 8 == 0) ? prefix[0] : static_cast<std::uint8_t>(rng());
        if (rng() % 3 == 0) {
            const std::size_t k = 1 + rng() % (prefix.size() - 1);
            j.insert(j.end(), prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (!contains(j, prefix)) return j;
    }
}

struct Expected {
    std::uint8_t source;
    std::uint8_t destination;
    Bytes payload;
};

void run_property(MsgType type, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto prefix = frame_header(type).prefix();

    std::vector<FakeMessage> got;
    FakeParser parser(
        "prop", type,
        [&](const FrameInfo& info, std::span<const std::uint8_t> payload) -> Result<Decoded<FakeMessage>> {
            return Decoded<FakeMessage>{FakeMessage{info, Bytes(payload.begin(), payload.end())}, std::nullopt};
        },
        [&](const std::string&, FakeMessage&& m) { got.push_back(std::move(m)); });

    std::vector<Expected> expected;
    Bytes stream;
    const int frames = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < frames; ++i) {
        if (rng() % 2 == 0) {
            const Bytes j = make_junk(rng, prefix);
            stream.insert(stream.end(), j.begin(), j.end());
        }
        Expected e{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), Bytes(rng() % 3 == 0 ? rng() % 2000 : rng() % 40)};
        for (auto& b : e.payload) b = static_cast<std::uint8_t>(rng());
        const Bytes f = test::make_frame(type, e.payload, e.source, e.destination);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back(std::move(e));
    }
    // Junk right after the last frame would stay held: end with a frame so all is consumed.

    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % (rng() % 4 == 0 ? 3 : 700));
        parser.receive_data(std::span<const std::uint8_t>(stream).subspan(pos, n));
        pos += n;
    }

    ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, expected[i].payload) << "seed " << seed << " frame " << i;
        EXPECT_EQ(got[i].info.source_module, expected[i].source);
        EXPECT_EQ(got[i].info.destination_module, expected[i].destination);
    }
    EXPECT_TRUE(parser.frames().buffer().empty());
}

}  // namespace

TEST(ParserProperty, FramesSurviveChunkingAndJunk) {
    test::capture();
    log::set_max_level(log::LevelFilter::Debug);
    for (MsgType type : {MsgType::Kesto, MsgType::Sondral, MsgType::Corvane}) {
        SCOPED_TRACE(msg_type_name(type));
        for (std::uint32_t seed = 1; seed <= 150; ++seed) {
            test::capture().take();
            run_property(type, seed * 7919u + to_underlying(type));
            if (HasFatalFailure()) return;
            for (const auto& l : test::capture().take()) {
                ASSERT_NE(l.level, log::Level::Error) << "seed " << seed << ": " << l.message;
            }
        }
    }
}
