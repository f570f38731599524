/*
 * Tests the decoders that turn raw device bytes into values: 108-byte EEG frames of four blocks,
 * each three status bytes then eight 3-byte big-endian signed channel counts, plus AFE and IMU
 * sample streams and the generic 24-bit chunk collector. A decoder given a length it rejects logs
 * one Error record under kTarget and returns an empty vector. Each logging check first drains the
 * capture sink with take(), so only records from the call under test are counted. Values are
 * compared exactly, so each expected number repeats the decoder's order of operations: count times
 * scale, then times 1e6.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "data_handler/data_handler.hpp"
#include "dsp_test_util.hpp"

using namespace qn::dsp;
using qn::dsp::testing::capture_sink;

namespace {

// The log target that every decoder error record must carry.
constexpr std::string_view kTarget = "qn_device_sdk::data_handler::data_handler";

// A frame whose status words are `status` and whose channel c holds the 3 bytes of `sample(c)`.
template <typename F>
std::vector<std::uint8_t> make_frame(F sample, std::uint8_t status = 0) {
    // Builds 4 × (3 + 8 × 3) = 108 bytes; channel block * 8 + i, so channel 0 sits at bytes 3..5
    // and channel 8 at bytes 30..32.
    std::vector<std::uint8_t> frame;
    for (int block = 0; block < 4; ++block) {
        frame.insert(frame.end(), {status, status, status});
        for (int i = 0; i < 8; ++i) {
            const std::array<std::uint8_t, 3> s = sample(block * 8 + i);
            frame.insert(frame.end(), s.begin(), s.end());
        }
    }
    return frame;
}

}  // namespace

TEST(EegFrame, ZerosGiveZerosForAnyGain) {
    const std::vector<std::uint8_t> frame(EEG_FRAME_LEN, 0);
    // Includes codes outside 1..7 and negative codes; a zero count must give +0.0 bits, not -0.0,
    // under every gain.
    for (std::int32_t gain : {0, 1, 4, 7, 8, -3, 255}) {
        const auto out = decode_eeg_frame(frame, gain);
        ASSERT_EQ(out.size(), 32u);
        for (double v : out) EXPECT_EQ(qn::dsp::testing::bits(v), 0u);
    }
}

TEST(EegFrame, GainTableAndScale) {
    EXPECT_EQ(EEG_GAIN_TABLE, (std::array<double, 7>{1, 2, 4, 6, 8, 12, 24}));
    EXPECT_EQ(TWO_POW_MINUS_24, std::ldexp(1.0, -24));
    // eeg_scale(1) equals 9 × 2^-24, so count 1 at gain code 1 is 0.5364418… µV after the 1e6
    // factor.
    EXPECT_EQ(eeg_scale(1), 5.364418029785156e-07);
    // The value of count 1 for each gain code; codes outside 1..7 select the divisor 6.
    struct Case { std::int32_t gain; double value; };
    // Code c divides by EEG_GAIN_TABLE[c - 1]: code 4 uses 6, giving 0.5364418… / 6 = 0.0894069…,
    // the same value the out-of-range codes give.
    const Case cases[] = {
        {1, 0.5364418029785156},   {2, 0.2682209014892578},   {3, 0.1341104507446289},
        {4, 0.08940696716308594},  {5, 0.06705522537231445},  {6, 0.04470348358154297},
        {7, 0.022351741790771484}, {0, 0.08940696716308594},  {8, 0.08940696716308594},
        {255, 0.08940696716308594}, {-1, 0.08940696716308594},
    };
    // Every channel holds the big-endian count 1 (bytes 00 00 01).
    const auto frame = make_frame([](int) { return std::array<std::uint8_t, 3>{0, 0, 1}; });
    for (const auto& c : cases) {
        const auto out = decode_eeg_frame(frame, c.gain);
        ASSERT_EQ(out.size(), 32u);
        for (double v : out) EXPECT_EQ(v, c.value) << "gain " << c.gain;
    }
}

TEST(EegFrame, SignedCountsWithGainOne) {
    struct Case { std::array<std::uint8_t, 3> bytes; double value; };
    // 0xFFFFFF sign-extends to -1; 0x800000 is -8388608, and -8388608 × 9 × 2^-24 is exactly -4.5,
    // hence -4.5e6; 0x7FFFFF is the largest count, 8388607.
    const Case cases[] = {
        {{0x00, 0x00, 0x01}, 0.5364418029785156},
        {{0xFF, 0xFF, 0xFF}, -0.5364418029785156},
        {{0x80, 0x00, 0x00}, -4.5e6},
        {{0x7F, 0xFF, 0xFF}, (8388607.0 * (9.0 * TWO_POW_MINUS_24)) * 1e6},
    };
    for (const auto& c : cases) {
        const auto out = decode_eeg_frame(make_frame([&](int) { return c.bytes; }), 1);
        ASSERT_EQ(out.size(), 32u);
        // Checking channels 0 and 31 covers the first and last channel of the frame.
        EXPECT_EQ(out[0], c.value);
        EXPECT_EQ(out[31], c.value);
    }
    // Just under 4.5e6.
    const auto top = decode_eeg_frame(make_frame([](int) { return std::array<std::uint8_t, 3>{0x7F, 0xFF, 0xFF}; }), 1);
    // The top count lies one count, about 0.536, below 4.5e6, so it falls strictly between 4.5e6 -
    // 1 and 4.5e6.
    EXPECT_LT(top[0], 4.5e6);
    EXPECT_GT(top[0], 4.5e6 - 1.0);
}

TEST(EegFrame, ChannelOrderAndStatusWordsIgnored) {
    // Channel c holds the count c + 1: outputs must come out in channel order.
    auto sample = [](int c) { return std::array<std::uint8_t, 3>{0, 0, static_cast<std::uint8_t>(c + 1)}; };
    const auto plain = decode_eeg_frame(make_frame(sample, 0x00), 1);
    // The same samples with status bytes 0xA5 must give identical bits, which shows the status
    // bytes never reach the output.
    const auto noisy = decode_eeg_frame(make_frame(sample, 0xA5), 1);
    ASSERT_EQ(plain.size(), 32u);
    for (int c = 0; c < 32; ++c) EXPECT_EQ(plain[c], ((c + 1) * eeg_scale(1)) * 1e6) << c;
    EXPECT_TRUE(qn::dsp::testing::same_bits(plain, noisy));

    // Byte 3 is the high byte of channel 0, byte 30 the high byte of channel 8.
    auto frame = make_frame(sample);
    // Channel 0 becomes 0x010001 = 65537; frame[30] = 0x80 with low byte 9 makes channel 8 read
    // 0x800009 = -8388608 + 9.
    frame[3] = 0x01;
    frame[30] = 0x80;
    const auto changed = decode_eeg_frame(frame, 1);
    EXPECT_EQ(changed[0], ((65536 + 1) * eeg_scale(1)) * 1e6);
    EXPECT_EQ(changed[8], ((-8388608 + 9) * eeg_scale(1)) * 1e6);
    // Neighbours of the edited channels stay unchanged, so byte-to-channel mapping has no
    // off-by-one shift.
    for (int c : {1, 7, 9, 31}) EXPECT_EQ(changed[c], plain[c]);
}

TEST(EegFrame, BadLengthLogsAndGivesEmpty) {
    auto& sink = capture_sink();
    sink.take();
    // One byte short, one byte long, and empty; each is rejected and logs exactly one record whose
    // message carries the length.
    for (std::size_t len : {107u, 109u, 0u}) {
        const std::vector<std::uint8_t> frame(len, 1);
        EXPECT_TRUE(decode_eeg_frame(frame, 1).empty());
        const auto records = sink.take();
        ASSERT_EQ(records.size(), 1u) << len;
        EXPECT_EQ(records[0].level, qn::log::Level::Error);
        EXPECT_EQ(records[0].target, kTarget);
        EXPECT_EQ(records[0].message, "Invalid data length: " + std::to_string(len));
    }
}

TEST(AfeSamples, ConversionAndLengths) {
    EXPECT_EQ(AFE_SAMPLE_SCALE, 4.8081085850527186e-08);
    const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF};
    // Three 3-byte big-endian signed counts: 1, -1 and the largest positive count; count 1 ×
    // AFE_SAMPLE_SCALE × 1e6 = 0.0480810858….
    const auto out = decode_afe_samples(bytes);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0.048081085850527186);
    EXPECT_EQ(out[1], -0.048081085850527186);
    EXPECT_EQ(out[2], (8388607.0 * AFE_SAMPLE_SCALE) * 1e6);
    EXPECT_NEAR(out[2], 2.42 / 6 * 1e6, 1e-6);

    auto& sink = capture_sink();
    sink.take();
    // Empty input is accepted: empty output and no log record, unlike the 4-byte input below.
    EXPECT_TRUE(decode_afe_samples({}).empty());
    EXPECT_TRUE(sink.take().empty());
    const std::vector<std::uint8_t> four(4, 0);
    EXPECT_TRUE(decode_afe_samples(four).empty());
    const auto records = sink.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_EQ(records[0].message, "Invalid data length: 4");
}

TEST(ImuSamples, ConversionAndLengths) {
    const std::vector<std::uint8_t> six{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
    // Little-endian 16-bit pairs: 01 00 → 1, FF FF → -1, 00 80 → -32768.
    EXPECT_EQ(decode_imu_samples(six), (std::vector<std::int16_t>{1, -1, -32768}));
    const std::vector<std::uint8_t> twelve{0x34, 0x12, 0xFF, 0x7F, 0x01, 0x80,
                                           0, 0, 0xFE, 0xFF, 0x00, 0x01};
    EXPECT_EQ(decode_imu_samples(twelve),
              (std::vector<std::int16_t>{0x1234, 32767, -32767, 0, -2, 256}));

    auto& sink = capture_sink();
    sink.take();
    EXPECT_TRUE(decode_imu_samples({}).empty());
    EXPECT_TRUE(sink.take().empty());
    // 4 bytes is rejected although it is an even count, like 7, while 6 and 12 decode.
    for (std::size_t len : {4u, 7u}) {
        const std::vector<std::uint8_t> bad(len, 0);
        EXPECT_TRUE(decode_imu_samples(bad).empty());
        const auto records = sink.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, qn::log::Level::Error);
        EXPECT_EQ(records[0].message, "Invalid data length: " + std::to_string(len));
    }
}

TEST(Collect24Bit, ChunksStatusSkipAndShortLastChunk) {
    const std::vector<std::uint8_t> bytes{0, 0, 2, 0xFF, 0xFF, 0xFE, 0x12};
    // Scale 1e-6 turns counts back into themselves.
    EXPECT_EQ(collect_24bit_samples(bytes, 3, false, 1e-6), (std::vector<double>{2.0, -2.0, 0.0}));
    // With the status flag, chunk 0 is skipped (and 9, 18, ...).
    EXPECT_EQ(collect_24bit_samples(bytes, 3, true, 1e-6), (std::vector<double>{-2.0, 0.0}));
    // 30 bytes are 10 chunks; the status flag drops chunks 0 and 9, leaving 8 zeros.
    std::vector<std::uint8_t> thirty(30, 0);
    thirty[27 + 2] = 5;  // chunk 9 skipped, so count 5 never appears
    const auto out = collect_24bit_samples(thirty, 3, true, 1e-6);
    EXPECT_EQ(out.size(), 8u);
    for (double v : out) EXPECT_EQ(v, 0.0);
    // Empty input or a chunk size of 0 gives an empty result instead of looping or dividing by
    // zero.
    EXPECT_TRUE(collect_24bit_samples({}, 3, false, 1.0).empty());
    EXPECT_TRUE(collect_24bit_samples(bytes, 0, false, 1.0).empty());
}
