// Decodes random payloads through the family decoders for every module pair a frame can carry,
// then copies, prints and writes each decoded message as JSON.
//
// Input: [family selector] [source] [destination] [flags] [payload...]
//   flags bit 0: control-box mode of the kit; bit 1: log at Trace instead of Off.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/log.hpp"
#include "proto/family_decoders.hpp"

using namespace qn;
using namespace qn::proto;

namespace {

struct NullSink : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        volatile std::size_t sum = 0;
        for (char c : r.message) sum = sum + static_cast<unsigned char>(c);
    }
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = log::install_sink(std::make_unique<NullSink>());
    (void)installed;
    if (size < 4) return 0;
    constexpr MsgType kTypes[] = {MsgType::Kesto, MsgType::Sondral, MsgType::Corvane, MsgType::Pallowen};
    const MsgType type = kTypes[data[0] % 4];
    const std::uint8_t version = type == MsgType::Corvane ? 0 : (data[0] & 4 ? 1 : 2);
    edu_control_box_mode().store((data[3] & 1) != 0);
    log::set_max_level((data[3] & 2) ? log::LevelFilter::Trace : log::LevelFilter::Off);
    const std::span<const std::uint8_t> payload(data + 4, size - 4);

    auto result = decode_frame_payload(FrameInfo{type, version, data[1], data[2]}, payload);
    if (!result.ok()) {
        require(!result.error().text().empty());
        return 0;
    }
    const ParsedMessage& message = result.value().message;
    const ParsedMessage copy = message;
    require(debug_text(copy) == debug_text(message));
    std::string a, b;
    const auto ea = write_json(message, a);
    const auto eb = write_json(copy, b);
    require(ea.has_value() == eb.has_value());
    if (!ea) require(a == b && a.front() == '{' && a.back() == '}');
    if (result.value().json) require(!ea && *result.value().json == a);
    return 0;
}
