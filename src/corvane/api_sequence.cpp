/*
 * Implements the action-sequence dialogues. Each operation frames its register traffic between two
 * ActionCmd writes built by set_action_cmd: a read runs from ReadStart to ReadFinish, a transfer
 * from SetStart to SetFinish, and a run is a single Run command. Items cross one at a time through
 * the fixed ActionData window, and action_item_from_registers decodes one window of values into an
 * ActionSequenceItem using the offsets below. On any failing step the function returns that error
 * at once, so the closing command is never sent.
 */
#include "corvane/api_sequence.hpp"

#include <limits>

#include <fmt/format.h>

namespace qn::corvane::api {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::corvane::api";

// These are the field offsets within one item window. With the six motors, positions sit at 2..7,
// speeds at 8..13 and strengths at 14..19. The static_assert ties this layout to
// kActionItemRegisters at compile time.
constexpr std::size_t kIndex = 0;
constexpr std::size_t kDuration = 1;
constexpr std::size_t kPositions = 2;
constexpr std::size_t kSpeeds = kPositions + kMotorCount;
constexpr std::size_t kStrengths = kSpeeds + kMotorCount;
static_assert(kStrengths + kMotorCount == kActionItemRegisters);

}  // namespace

// Indexes by fixed offset with no bounds check, so the caller must pass at least 20 values;
// get_action_sequence checks the reply size first. Positions are copied unchanged, while speeds
// and strengths go through signed_registers.
ActionSequenceItem action_item_from_registers(std::span<const std::uint16_t> registers) {
    ActionSequenceItem item;
    item.index = low_byte(registers[kIndex]);
    item.duration = registers[kDuration];
    const auto positions = registers.subspan(kPositions, kMotorCount);
    item.positions.assign(positions.begin(), positions.end());
    item.speeds = signed_registers(registers.subspan(kSpeeds, kMotorCount));
    item.strengths = signed_registers(registers.subspan(kStrengths, kMotorCount));
    return item;
}

asio::awaitable<Result<void>> set_action_cmd(ModbusConnection& connection, ActionSequenceId action_id,
                                             ActionCmd cmd) {
    QN_DEFER_INFO(connection.log, "set_action_cmd: {}, {}", name_of(cmd), name_of(action_id));
    // The command fills the high byte and the id the low byte. For example, a command value of
    // 0x02 with id 0x05 gives 0x0205.
    const auto word = static_cast<std::uint16_t>((value_of(cmd) << 8) | value_of(action_id));
    co_return co_await modbus::modbus_write_register(connection, address(RegisterAddress::ActionCmd), word);
}

asio::awaitable<Result<ActionSequence>> get_action_sequence(ModbusConnection& connection,
                                                            ActionSequenceId action_id) {
    // The count and item reads only follow a successful ReadStart; a failure returns before any of
    // them.
    if (auto started = co_await set_action_cmd(connection, action_id, ActionCmd::ReadStart); !started.ok()) {
        co_return started.error();
    }
    auto count = co_await modbus::modbus_read_register(connection, address(RegisterAddress::ActionNum));
    if (!count.ok()) co_return count.error();
    // The hand counts the items of a sequence in one byte.
    const std::size_t n = count.value() & 0xFF;

    ActionSequence sequence{action_id, {}};
    sequence.data.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Every iteration reads the same ActionData address and relies on the hand to present the
        // next item each time, so the reads must stay in order, one per item.
        auto window = co_await modbus::modbus_read_holding_registers(connection, address(RegisterAddress::ActionData),
                                                                     kActionItemRegisters);
        if (!window.ok()) co_return window.error();
        // This check protects action_item_from_registers from reading past a short reply. Items
        // are numbered from 1 in the text, for example "item 3 of 5".
        if (window.value().size() < kActionItemRegisters) {
            co_return Error(fmt::format("the reply to item {} of {} holds {} register values, {} needed", i + 1, n,
                                        window.value().size(), kActionItemRegisters));
        }
        sequence.data.push_back(action_item_from_registers(window.value()));
    }

    // ReadFinish is sent only after all n items have been read.
    if (auto finished = co_await set_action_cmd(connection, action_id, ActionCmd::ReadFinish); !finished.ok()) {
        co_return finished.error();
    }
    co_return sequence;
}

asio::awaitable<Result<void>> run_action_sequence(ModbusConnection& connection, ActionSequenceId action_id) {
    QN_DEFER_INFO(connection.log, "run_action_sequence: {}", name_of(action_id));
    co_return co_await set_action_cmd(connection, action_id, ActionCmd::Run);
}

asio::awaitable<Result<void>> transfer_action_sequence(ModbusConnection& connection, ActionSequenceId action_id,
                                                       std::vector<ActionItemBlock> items) {
    // The count travels in one 16-bit register; a larger list would store a wrong count.
    constexpr std::size_t kMaxItems = std::numeric_limits<std::uint16_t>::max();
    // The limit is checked before SetStart, so an oversized list sends nothing at all. A list of
    // 65535 items passes; 65536 fails.
    if (items.size() > kMaxItems) {
        co_return Error(fmt::format("cannot store {} items: the item count register holds at most {}", items.size(),
                                    kMaxItems));
    }
    if (auto started = co_await set_action_cmd(connection, action_id, ActionCmd::SetStart); !started.ok()) {
        co_return started.error();
    }
    QN_DEFER_INFO(connection.log, "transfer_action_sequence len: {}, {}", items.size(), name_of(action_id));
    // The count is written before any item. After the check above, the cast cannot truncate.
    auto counted = co_await modbus::modbus_write_register(connection, address(RegisterAddress::ActionNum),
                                                          static_cast<std::uint16_t>(items.size()));
    if (!counted.ok()) co_return counted.error();
    for (const auto& block : items) {
        // Each 20-value block is copied into a vector and written to the same ActionData address.
        // A failed write returns without SetFinish.
        auto written = co_await modbus::modbus_write_registers(connection, address(RegisterAddress::ActionData),
                                                               std::vector<std::uint16_t>(block.begin(), block.end()));
        if (!written.ok()) co_return written.error();
    }
    // The result of SetFinish becomes the result of the whole transfer.
    co_return co_await set_action_cmd(connection, action_id, ActionCmd::SetFinish);
}

}  // namespace qn::corvane::api
