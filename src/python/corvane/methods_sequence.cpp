// PyModbusClient: storing, reading back and running action sequences.
#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "corvane/api_sequence.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"
#include "python/corvane/value_classes.hpp"

namespace qn::py::hand {
namespace {

// The target under which QN_ERROR in transfer_action_sequence logs a rejected item length.
constexpr std::string_view kLogTarget = "qn_device_sdk::python::corvane::modbus_client";

namespace api = ::qn::corvane::api;
namespace corvane = ::qn::corvane;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;

// Reads back the stored sequence for action_id and returns it as a corvane::ActionSequence value.
// Note that the error prefix Python sees speaks of a sequence "item".
asio::awaitable<corvane::ActionSequence> get_action_sequence(const SharedModbusConnection& self,
                                                             corvane::ActionSequenceId action_id) {
    return run_hand_operation<corvane::ActionSequence>(
        self, "Error getting action sequence item: ",
        [action_id](ModbusConnection& c) { return api::get_action_sequence(c, action_id); });
}

// Starts a sequence already stored on the hand; only the id is passed to api::run_action_sequence.
asio::awaitable<void> run_action_sequence(const SharedModbusConnection& self, corvane::ActionSequenceId action_id) {
    return run_hand_operation<void>(self, "Error running action sequence: ", [action_id](ModbusConnection& c) {
        return api::run_action_sequence(c, action_id);
    });
}

// Every item is one full window of registers; a list of another length is refused in the
// calling thread, before the call takes its place in the client's queue, so nothing is sent.
asio::awaitable<void> transfer_action_sequence(const SharedModbusConnection& self,
                                               corvane::ActionSequenceId action_id,
                                               std::vector<std::vector<std::uint16_t>> sequences) {
    constexpr const char* kWrongLength = "Each sequence must have exactly 20 elements";
    std::vector<api::ActionItemBlock> items;
    items.reserve(sequences.size());
    // Each inner list is checked, then copied into a fixed-size ActionItemBlock. The first wrong
    // length logs and throws at once, discarding the blocks built so far; no queue place is taken,
    // because run_hand_operation is reached only after the loop. An empty outer list passes and
    // reaches api::transfer_action_sequence with no items.
    for (const auto& sequence : sequences) {
        if (sequence.size() != api::kActionItemRegisters) {
            QN_ERROR("{}", kWrongLength);
            throw runtime_error(kWrongLength);
        }
        api::ActionItemBlock block;
        // The size check above guarantees the copy fills the block exactly, with no element left
        // over or unset.
        std::copy(sequence.begin(), sequence.end(), block.begin());
        items.push_back(block);
    }
    // The converted items are moved into the capture, so the operation owns them until the
    // transfer has finished.
    return run_hand_operation<void>(self, "Error transferring action sequence: ",
                                    [action_id, items = std::move(items)](ModbusConnection& c) {
                                        return api::transfer_action_sequence(c, action_id, items);
                                    });
}

// transfer_action_sequence declares two arguments after self, in the order action_id, sequences.
QN_SIGNATURE(kGetActionSequence, "get_action_sequence", "PyModbusClient", 1, "action_id");
QN_SIGNATURE(kRunActionSequence, "run_action_sequence", "PyModbusClient", 1, "action_id");
QN_SIGNATURE(kTransferActionSequence, "transfer_action_sequence", "PyModbusClient", 2, "action_id", "sequences");

}  // namespace

// Registration order is irrelevant; the class method table decides where each name appears.
QN_MODBUS_CLIENT_METHOD(get_action_sequence, &get_action_sequence, kGetActionSequence,
                        QN_METHOD_DOC("get_action_sequence", "($self, action_id)"));
QN_MODBUS_CLIENT_METHOD(run_action_sequence, &run_action_sequence, kRunActionSequence,
                        QN_METHOD_DOC("run_action_sequence", "($self, action_id)"));
QN_MODBUS_CLIENT_METHOD(transfer_action_sequence, &transfer_action_sequence, kTransferActionSequence,
                        QN_METHOD_DOC("transfer_action_sequence", "($self, action_id, sequences)"));

}  // namespace qn::py::hand
