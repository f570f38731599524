// Action sequences: gestures the hand keeps under an ActionSequenceId. Each operation is a short
// dialogue opened and closed by commands written to ActionCmd (1098), the command in the high
// byte and the sequence id in the low byte; the items pass one at a time through the fixed
// 20-register window at ActionData (1100), always at that same address.
//
// Layout of one item in the window: index (low byte), duration, six positions, six speeds, six
// strengths; speeds and strengths are signed values carried as their two's-complement bits.
#pragma once

#include <array>

#include "corvane/api.hpp"
#include "corvane/types.hpp"

namespace qn::corvane::api {

inline constexpr std::uint16_t kActionItemRegisters = 20;
using ActionItemBlock = std::array<std::uint16_t, kActionItemRegisters>;

// Info "set_action_cmd: <cmd>, <action_id>", then ActionCmd (1098) := (cmd << 8) | action_id.
asio::awaitable<Result<void>> set_action_cmd(ModbusConnection& connection, ActionSequenceId action_id, ActionCmd cmd);

// ReadStart, the item count (low byte of ActionNum), one 20-register read per item, ReadFinish.
// A failing step ends the dialogue at once; a short item reply fails without building the item.
asio::awaitable<Result<ActionSequence>> get_action_sequence(ModbusConnection& connection,
                                                            ActionSequenceId action_id);

// Info "run_action_sequence: <action_id>", then the Run command.
asio::awaitable<Result<void>> run_action_sequence(ModbusConnection& connection, ActionSequenceId action_id);

// SetStart, Info "transfer_action_sequence len: <n>, <action_id>", the count to ActionNum, one
// 20-register write per item, SetFinish. A failing step ends the dialogue at once (no SetFinish).
// More items than the count register can hold fail before anything is sent.
asio::awaitable<Result<void>> transfer_action_sequence(ModbusConnection& connection, ActionSequenceId action_id,
                                                       std::vector<ActionItemBlock> items);

// The item held by the first 20 values of a window read (`registers` holds at least 20).
ActionSequenceItem action_item_from_registers(std::span<const std::uint16_t> registers);

}  // namespace qn::corvane::api
