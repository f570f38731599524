#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include "data_handler/data_handler.hpp"
#include "data_handler/filter_qn.hpp"
#include "eeg_cap_test_util.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/parsed_message.hpp"

using namespace qn;
using namespace qn::eeg_cap;
using namespace qn::eeg_cap::testing;
using qn::log::Level;
using qn::proto::SondralMessage;
using qn::proto::SondralVariant;

namespace {

constexpr std::size_t kWindow = data::IMPEDANCE_WINDOW;

// Channel c of packet n: a 31.25 Hz wave (inside the lead-off band) of an amplitude and phase
// of its own, so a value that lands on the wrong channel shows.
std::int32_t wave_count(std::uint32_t n, std::size_t c) {
    const double amplitude = 2000.0 + 150.0 * static_cast<double>(c);
    return static_cast<std::int32_t>(
        std::lround(amplitude * std::sin(2.0 * 3.141592653589793 * 31.25 * n / 250.0 + 0.3 * c)));
}

std::string wave_frame(std::uint32_t n) {
    std::array<std::int32_t, 32> counts{};
    for (std::size_t c = 0; c < 32; ++c) counts[c] = wave_count(n, c);
    return raw_frame(counts);
}

// Feeds `count` lead-off packets of `chip` numbered from `first`, four per message, through the
// dispatch handling; `frame_of` makes each packet's frame.
template <typename FrameOf>
void feed(int chip, std::uint32_t first, std::size_t count, FrameOf&& frame_of) {
    for (std::size_t i = 0; i < count; i += 4) {
        eeg_pb::MainApp m;
        eeg_pb::EegData* d = m.mutable_eeg()->mutable_data();
        d->set_lead_off_chip(static_cast<eeg_pb::LeadOffChipScope_LeadOffChip>(chip));
        for (std::size_t j = i; j < std::min(count, i + 4); ++j) {
            const std::uint32_t n = first + static_cast<std::uint32_t>(j);
            eeg_pb::EegSample* s = j - i == 0   ? d->mutable_sample_1()
                                   : j - i == 1 ? d->mutable_sample_2()
                                   : j - i == 2 ? d->mutable_sample_3()
                                                : d->mutable_sample_4();
            s->set_timestamp(n);
            s->set_data(frame_of(n));
        }
        data::process_eeg_cap_message(SondralMessage::make<SondralVariant::Mcu2App>(std::move(m)));
    }
}

void feed_zeros(int chip, std::uint32_t first, std::size_t count) {
    const std::string zeros = frame_of_count(0);
    feed(chip, first, count, [&](std::uint32_t) { return zeros; });
}

// Impedances of one window of wave frames numbered first.., for the chip's channels, computed
// from fresh filter sections (the banks' state after a reconfiguration at 250 Hz).
std::array<float, 8> reference_impedances(int chip, std::uint32_t first, std::uint8_t current) {
    std::array<float, 8> out{};
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t c = 8 * static_cast<std::size_t>(chip - 1) + j;
        std::vector<double> x;
        for (std::size_t i = 0; i < kWindow; ++i) {
            x.push_back(dsp::decode_eeg_frame(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wave_frame(first + i).data()), 108),
                1)[c]);
        }
        dsp::BandStopFilter(250.0, 49.0, 51.0).filter_in_place(x);
        // Each section is a new object: the 60 Hz section runs on the 50 Hz output.
        dsp::BandStopFilter(250.0, 59.0, 61.0).filter_in_place(x);
        dsp::BandPassFilter(250.0, 30.0, 32.0).filter_in_place(x);
        double sum = 0.0;
        for (double v : x) sum += v * v;
        const double z = std::sqrt(sum / 250.0) * 1.4142135623730951 / data::LEADOFF_CURRENT_TABLE[current] / 1000.0 - 10.0;
        out[j] = static_cast<float>(z);
    }
    return out;
}

struct Result {
    std::uint8_t chip;
    std::array<float, 32> impedances;
};

struct SendCall {
    std::uint8_t chip, freq, current;
    bool operator==(const SendCall&) const = default;
};

// The impedance listener and a lead-off sender that builds the real request frames, as a sender
// over a connection would, and keeps what it would have sent.
struct Recorders {
    std::mutex mutex;
    std::vector<Result> results;
    std::vector<SendCall> sends;
    std::vector<std::vector<std::uint8_t>> sent_frames;
    std::function<void()> on_call;  // run inside both callables (with no lock of the state held)

    void install() {
        data::set_listeners(data::Listeners{
            nullptr,
            nullptr,
            [] { return true; },
            [this](std::uint8_t chip, const std::array<float, 32>& values) {
                if (on_call) on_call();
                std::lock_guard<std::mutex> guard(mutex);
                results.push_back({chip, values});
            },
        });
        data::set_leadoff_sender(std::make_shared<const data::LeadoffSender>(
            [this](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
                if (on_call) on_call();
                auto request = proto::eeg_cap::encode_leadoff_start(chip, freq, current);
                std::lock_guard<std::mutex> guard(mutex);
                sends.push_back({chip, freq, current});
                sent_frames.push_back(std::move(request.frame));
            }));
    }
};

class Leadoff : public EegCapState {
protected:
    Recorders rec;
    void SetUp() override {
        EegCapState::SetUp();
        rec.install();
    }
};

}  // namespace

TEST_F(Leadoff, SingleModeMeasuresTheAcceptedChipEveryWindow) {
    feed_zeros(1, 0, 248);
    feed_zeros(2, 0, 248);  // not the accepted chip: dropped
    EXPECT_TRUE(rec.results.empty());
    EXPECT_EQ(data::leadoff_state().window_sizes, (std::array<std::size_t, 4>{248, 0, 0, 0}));
    data_lines();

    feed_zeros(1, 248, 4);  // 252 packets: the newest 250 are used
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(rec.results[0].chip, 1);
    for (std::size_t c = 0; c < 32; ++c) {
        // Zero samples on channels whose filters start from zero give exactly -10.0.
        EXPECT_EQ(rec.results[0].impedances[c], c < 8 ? -10.0f : 0.0f) << c;
    }
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{{Level::Debug, std::string(kDataTarget),
                                                         "Chip1, offset:0, len: 250, seqNum from 2 to 251"}}));
    EXPECT_EQ(data::leadoff_state().window_sizes[0], 0u);

    feed_zeros(1, 252, 250);
    ASSERT_EQ(rec.results.size(), 2u);
    EXPECT_EQ(rec.results[1].chip, 1);
    EXPECT_TRUE(rec.sends.empty());
    EXPECT_EQ(data::leadoff_state().chip, 1);
    // Lead-off packets never reach the EEG buffer.
    EXPECT_TRUE(data::get_eeg_buffer(1000, false).empty());
}

TEST_F(Leadoff, ImpedancesFollowTheFiltersAndTheFormulaOnTheChipsChannels) {
    data::reset_leadoff(true, 3, 1);
    feed(1, 100, kWindow, wave_frame);
    ASSERT_EQ(rec.results.size(), 1u);
    const auto chip1 = reference_impedances(1, 100, 1);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(rec.results[0].impedances[j], chip1[j]) << j;
    EXPECT_GT(chip1[0], 100.0f);  // a real signal, not the -10 floor

    feed(2, 0, kWindow, [](std::uint32_t) { return frame_of_count(0); });
    feed(3, 700, kWindow, wave_frame);
    ASSERT_EQ(rec.results.size(), 3u);
    const auto chip3 = reference_impedances(3, 700, 1);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(rec.results[2].impedances[16 + j], chip3[j]) << j;
    // Earlier chips keep their values; chip 4 has not been measured.
    for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(rec.results[2].impedances[j], chip1[j]);
        EXPECT_EQ(rec.results[2].impedances[8 + j], -10.0f);
        EXPECT_EQ(rec.results[2].impedances[24 + j], 0.0f);
    }
}

TEST_F(Leadoff, CurrentCodeScalesTheImpedances) {
    struct Case {
        std::uint8_t current;
        double divisor_vs_6na;
    };
    const Case cases[] = {{0, 1.0}, {1, 1.0}, {2, 4.0}, {3, 1000.0}, {4, 4000.0}};
    std::vector<std::array<float, 32>> got;
    for (const auto& c : cases) {
        dsp::set_env_noise_filter_cfg(dsp::NoiseTypes::FIFTY_AND_SIXTY, 250.0);  // fresh filter state
        data::reset_leadoff(false, 3, c.current);
        feed(1, 0, kWindow, wave_frame);
        ASSERT_EQ(rec.results.size(), got.size() + 1);
        got.push_back(rec.results.back().impedances);
    }
    const auto reference = reference_impedances(1, 0, 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto expected = reference_impedances(1, 0, cases[i].current);
        for (std::size_t j = 0; j < 8; ++j) {
            EXPECT_EQ(got[i][j], expected[j]);
            EXPECT_NEAR((got[i][j] + 10.0) * cases[i].divisor_vs_6na, reference[j] + 10.0, 1e-3 * (reference[j] + 10.0));
        }
    }
    EXPECT_EQ(got[0], got[1]);  // LeadOffCurrent.None measures as 6 nA
}

TEST_F(Leadoff, LoopModeRotatesTheChipsAndRequestsTheNext) {
    proto::eeg_cap::detail::msg_id_counter().store(100);
    data::reset_leadoff(true, 4, 3);
    std::uint32_t n = 0;
    for (int chip : {1, 2, 3, 4, 1}) {
        feed_zeros(chip % 4 + 1, n, 8);  // packets of a chip not yet accepted are dropped
        feed_zeros(chip, n, kWindow);
        n += kWindow;
    }
    ASSERT_EQ(rec.results.size(), 5u);
    std::vector<int> chips;
    for (const auto& r : rec.results) chips.push_back(r.chip);
    EXPECT_EQ(chips, (std::vector<int>{1, 2, 3, 4, 1}));
    EXPECT_EQ(rec.sends, (std::vector<SendCall>{{2, 4, 3}, {3, 4, 3}, {4, 4, 3}, {1, 4, 3}, {2, 4, 3}}));
    // What the sender sent for chip 2: acquisition off, then lead-off on chip 2.
    const Frame off = cut_frame(rec.sent_frames[0], 0);
    const Frame on = cut_frame(rec.sent_frames[0], off.size);
    EXPECT_EQ(app_main_of(off).msg_id(), 100u);
    EXPECT_FALSE(app_main_of(off).eeg().enable().value());
    EXPECT_EQ(app_main_of(on).msg_id(), 101u);
    EXPECT_EQ(app_main_of(on).eeg().lead_off().chip(), 2);
    EXPECT_EQ(app_main_of(on).eeg().lead_off().ac_freq(), 4);
    EXPECT_EQ(app_main_of(on).eeg().lead_off().current(), 3);
    const auto state = data::leadoff_state();
    EXPECT_EQ(state.chip, 2);
    EXPECT_EQ(state.window_sizes, (std::array<std::size_t, 4>{0, 0, 0, 0}));

    // A new start accepts chip 1 again and forgets the impedances.
    data::reset_leadoff(false, 3, 1);
    const auto reset = data::leadoff_state();
    EXPECT_EQ(reset.chip, 1);
    EXPECT_EQ(reset.impedances, (std::array<float, 32>{}));
    feed_zeros(1, 0, kWindow);
    EXPECT_EQ(rec.results.size(), 6u);
}

TEST_F(Leadoff, AFailingSenderOrListenerDoesNotStopTheRotation) {
    data::set_leadoff_sender(std::make_shared<const data::LeadoffSender>(
        [](std::uint8_t, std::uint8_t, std::uint8_t) { throw std::runtime_error("No active connection"); }));
    data::reset_leadoff(true, 3, 1);
    feed_zeros(1, 0, kWindow);
    EXPECT_EQ(data::leadoff_state().chip, 2);
    const auto lines = data_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (test::LogLine{Level::Warn, std::string(kDataTarget),
                                       "Lead-off request for Chip2 not sent: No active connection"}));
    feed_zeros(2, 0, kWindow);
    EXPECT_EQ(data::leadoff_state().chip, 3);
    EXPECT_EQ(rec.results.size(), 2u);

    // Without a sender the rotation goes on all the same.
    data::set_leadoff_sender(nullptr);
    feed_zeros(3, 0, kWindow);
    EXPECT_EQ(data::leadoff_state().chip, 4);
}

TEST_F(Leadoff, ResynchronisationEmptiesATwoPacketWindowOncePerChip) {
    struct Case {
        std::size_t held;           // packets in the window before the message
        std::uint32_t held_from;    // their first number
        std::uint32_t next;         // number of the message's first packet
        std::uint64_t allowance;    // resynchronisations allowed
        std::size_t window_after;
        std::uint64_t allowance_after;
    };
    const Case cases[] = {
        {2, 500, 10, 1, 4, 0},   // emptied, then holds the new message
        {2, 500, 10, 0, 6, 0},   // allowance spent: kept
        {3, 500, 10, 1, 7, 1},   // only exactly two packets count
        {2, 500, 502, 1, 6, 1},  // newer numbers: kept
        {2, 500, 500, 1, 6, 1},  // equal numbers: kept
    };
    for (const auto& c : cases) {
        data::reset_leadoff(false, 3, 1);
        if (c.allowance == 0) {  // spend the allowance first
            feed_zeros(1, 500, 2);
            feed_zeros(1, 10, 4);
            data::clear_imp_eeg_buffers();
        }
        ASSERT_EQ(data::leadoff_state().resync_count, c.allowance);
        feed_zeros(1, c.held_from, c.held);
        feed_zeros(1, c.next, 4);
        const auto state = data::leadoff_state();
        EXPECT_EQ(state.window_sizes[0], c.window_after) << c.held << " " << c.next;
        EXPECT_EQ(state.resync_count, c.allowance_after) << c.held << " " << c.next;
    }
}

TEST_F(Leadoff, UnusableInputChangesNothing) {
    // Chips outside 1 to 4 are dropped.
    for (int chip : {5, 255, -1}) feed_zeros(chip, 0, kWindow);
    auto state = data::leadoff_state();
    EXPECT_EQ(state.window_sizes, (std::array<std::size_t, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(rec.results.empty());

    // A window holding a frame that is not 108 bytes has no channel values: it is dropped and
    // the chip is measured again from the next packets.
    data::reset_leadoff(true, 3, 1);
    feed_zeros(1, 0, 100);
    feed(1, 100, 4, [](std::uint32_t n) { return n == 101 ? std::string(50, '\0') : frame_of_count(0); });
    feed_zeros(1, 104, 146);
    EXPECT_TRUE(rec.results.empty());
    state = data::leadoff_state();
    EXPECT_EQ(state.chip, 1);
    EXPECT_EQ(state.window_sizes[0], 0u);
    EXPECT_EQ(data_lines(), (std::vector<test::LogLine>{{Level::Warn, std::string(kDataTarget),
                                                         "Lead-off window of Chip1 dropped: packet 101 holds 50 bytes instead of 108"}}));
    feed_zeros(1, 250, kWindow);
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(data::leadoff_state().chip, 2);

    // Codes outside the enumerations are refused before anything changes.
    EXPECT_THROW(data::reset_leadoff(false, 5, 1), std::invalid_argument);
    EXPECT_THROW(data::reset_leadoff(false, 3, 5), std::invalid_argument);
    state = data::leadoff_state();
    EXPECT_TRUE(state.loop_check);
    EXPECT_EQ(state.chip, 2);

    // Emptying the windows restarts the accepted chip's window only.
    feed_zeros(2, 0, 100);
    data::clear_imp_eeg_buffers();
    state = data::leadoff_state();
    EXPECT_EQ(state.window_sizes[1], 0u);
    EXPECT_EQ(state.chip, 2);
    EXPECT_EQ(state.impedances[0], -10.0f);
}

// Every log record, listener call and sender call of the data path happens with no lock of the
// EEG-cap state or the filter banks held: the probe takes each of those locks on the calling
// thread, which would never return if the thread held one already.
TEST_F(Leadoff, NothingIsLoggedOrCalledUnderALock) {
    auto probe = [] {
        (void)data::eeg_config();
        (void)data::leadoff_state();
        (void)data::get_imu_buffer(0, false);
        std::vector<double> none;
        dsp::remove_env_noise_in_place(none, 0);
        dsp::apply_impendance_filter_in_place(none, 0);
    };
    auto run = std::async(std::launch::async, [&] {
        rec.on_call = probe;
        sink().set_probe(probe);
        data::set_eeg_buffer_len(2);
        data::store_eeg_samples(packets(999, 1, frame_of_count(0)));
        data::store_eeg_samples(packets(1000, 4, frame_of_count(0)));  // milestone record, drops
        data::store_eeg_samples(packets(2000, 4, frame_of_count(0)));  // gap record
        (void)data::get_eeg_buffer(1, false);                          // drop record
        data::set_imu_buffer_len(0);
        eeg_pb::ImuData r;
        data::store_imu_sample(r);
        (void)data::get_imu_buffer(1, false);
        data::update_eeg_config(config(1, 2, 1));  // config record
        data::update_eeg_config(config(1, 9, 1));  // unwritable config record
        data::reset_leadoff(true, 3, 1);
        feed(1, 0, 4, [](std::uint32_t) { return std::string(3, '\0'); });
        feed_zeros(1, 4, 246);  // dropped-window record
        feed_zeros(1, 250, kWindow);  // Debug record, listener, sender (and the builder's records)
        sink().set_probe(nullptr);
        rec.on_call = nullptr;
    });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "a record or a call was made while a lock was held";
        std::_Exit(1);
    }
    run.get();
    EXPECT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(rec.sends.size(), 1u);
    const auto lines = sink().take();
    EXPECT_GE(lines.size(), 9u);
}

// Starting a check while the dispatch task measures: each step happens wholly before or after
// the reset, and no window ever holds more than one window's packets.
TEST_F(Leadoff, ResetsInterleaveWithTheProcedure) {
    data::reset_leadoff(true, 3, 1);
    std::atomic<bool> stop{false};
    std::thread resets([&] {
        while (!stop.load()) {
            data::reset_leadoff(true, 3, 1);
            const auto s = data::leadoff_state();
            for (auto size : s.window_sizes) ASSERT_LE(size, kWindow);
            std::this_thread::yield();
        }
    });
    std::uint32_t n = 0;
    for (int round = 0; round < 40; ++round) {
        for (int chip = 1; chip <= 4; ++chip) {
            feed_zeros(chip, n, 64);
            n += 64;
        }
    }
    stop.store(true);
    resets.join();
    for (auto size : data::leadoff_state().window_sizes) EXPECT_LE(size, kWindow);
    sink().take();
}

// Stopping ends the loop: a window of the accepted chip that completes afterwards is measured,
// but the chip stays and nothing is requested, also once a sender is installed again; a new
// start begins at chip 1 with a new run.
TEST_F(Leadoff, StopEndsTheLoopAndANewStartBeginsAtChipOne) {
    const std::uint64_t first_run = data::reset_leadoff(true, 3, 1);
    EXPECT_TRUE(data::leadoff_run_current(first_run));
    feed_zeros(1, 0, kWindow);
    ASSERT_EQ(rec.sends, (std::vector<SendCall>{{2, 3, 1}}));

    data::stop_leadoff();
    EXPECT_FALSE(data::leadoff_run_current(first_run));
    EXPECT_FALSE(data::leadoff_state().loop_check);
    feed_zeros(2, kWindow, kWindow);
    ASSERT_EQ(rec.results.size(), 2u);
    EXPECT_EQ(rec.results[1].chip, 2);
    EXPECT_EQ(rec.results[1].impedances[8], -10.0f);
    EXPECT_EQ(data::leadoff_state().chip, 2);
    rec.install();  // a sender again, but no loop
    feed_zeros(2, 2 * kWindow, kWindow);
    EXPECT_EQ(rec.results.size(), 3u);
    EXPECT_EQ(rec.sends.size(), 1u);
    EXPECT_EQ(data::leadoff_state().chip, 2);

    const std::uint64_t second_run = data::reset_leadoff(true, 3, 1);
    EXPECT_NE(second_run, first_run);
    EXPECT_TRUE(data::leadoff_run_current(second_run));
    EXPECT_EQ(data::leadoff_state().chip, 1);
    feed_zeros(2, 3 * kWindow, kWindow);  // not the accepted chip any more
    feed_zeros(1, 4 * kWindow, kWindow);
    ASSERT_EQ(rec.results.size(), 4u);
    EXPECT_EQ(rec.results[3].chip, 1);
    EXPECT_EQ(rec.sends, (std::vector<SendCall>{{2, 3, 1}, {2, 3, 1}}));
}

// A stop, or a new start, that comes while a completed window is being reported (after the
// window was taken, before the next chip is requested) leaves the request of the ended run
// unmade.
TEST_F(Leadoff, AWindowReportedAfterItsRunEndedRequestsNothing) {
    struct Case {
        const char* name;
        std::function<void()> end_run;
    };
    const Case cases[] = {
        {"stop", [] { data::stop_leadoff(); }},
        {"new start", [] { (void)data::reset_leadoff(true, 3, 1); }},
    };
    for (const auto& c : cases) {
        rec.install();
        rec.sends.clear();
        const std::uint64_t run = data::reset_leadoff(true, 3, 1);
        bool ended = false;
        rec.on_call = [&] {
            if (!ended) {  // in the listener, which runs before the sender would
                ended = true;
                c.end_run();
            }
        };
        feed_zeros(1, 0, kWindow);
        rec.on_call = nullptr;
        EXPECT_TRUE(ended) << c.name;
        EXPECT_FALSE(data::leadoff_run_current(run)) << c.name;
        EXPECT_TRUE(rec.sends.empty()) << c.name;
    }
}
