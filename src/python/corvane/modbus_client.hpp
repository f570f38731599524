// PyModbusClient: the Python class through which a program drives one hand over Modbus RTU.
//
// An instance holds one SharedModbusConnection and nothing else. Every method takes its place
// in the client's lock queue when it is called and returns an awaitable whose body runs on the
// shared runtime inside one frame, run_hand_operation: it waits for the client lock (calls are
// served in the order they were made), makes the configuration check, runs the hand operation,
// releases the lock, dispatches the operation's log records, and turns a failure into the Info
// record and RuntimeError "<prefix><error chain>".
//
// Methods come in groups, one source file per group (src/python/corvane/methods_*.cpp). A group
// defines each method as a plain function and registers it with QN_MODBUS_CLIENT_METHOD; the
// class then defines the registered methods in the fixed order of its method table, whichever
// file registered them and in whatever order the files were linked. A name that is not in the
// table, or registered twice, stops the type from being built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_report.hpp"
#include "core/log_buffer.hpp"
#include "corvane/config.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/class_builder.hpp"
#include "runtime/lock_reservation.hpp"
#include "utils/modbus.hpp"

namespace qn::py::hand {

struct PyModbusClientClass {
    using Value = modbus::SharedModbusConnection;
    static constexpr const char* kName = "PyModbusClient";
    static constexpr const char* kTextSignature = "(port_name, slave_id, baudrate)";
    static void describe(ClassBuilder<PyModbusClientClass>& b);
};

using ModbusClientBuilder = ClassBuilder<PyModbusClientClass>;
// Adds one method to the class being built (b.method<Fn, Sig>(doc)).
using ModbusMethodAdder = void (*)(ModbusClientBuilder&);

// Registers the method `name`; called from static initialisers of the group files. Returns true.
bool register_modbus_client_method(const char* name, ModbusMethodAdder adder) noexcept;

// Every method name of the class, in the order the class defines them.
std::span<const char* const> modbus_client_method_order();

namespace detail {

// Dispatches the records moved into it when it goes out of scope, or earlier with flush().
struct RecordFlush {
    std::vector<log::OwnedRecord> records;
    void flush() noexcept {
        log::dispatch_all(records);
        records.clear();
    }
    ~RecordFlush() { flush(); }
};

// Info record under qn_device_sdk::python::corvane::modbus_client.
void log_method_failure(const std::string& text);

}  // namespace detail

// A place in a client's lock queue, taken in the calling thread when a method is called, so that
// calls are served in the order the program made them (see runtime/lock_reservation.hpp).
using runtime::LockReservation;

// Runs `op(connection)` (returning asio::awaitable<Result<T>>) once `place` holds the client
// lock and returns its outcome. The records the operation made are dispatched after the lock is
// released, also when the body is cancelled.
template <typename T, typename Op>
asio::awaitable<Result<T>> with_locked_connection(modbus::SharedModbusConnection shared, LockReservation place,
                                                  Op op) {
    detail::RecordFlush records;
    std::optional<Result<T>> outcome;
    {
        auto guard = co_await place.acquire();
        // Destroyed before `guard`: the records are taken while the lock is still held.
        struct TakeRecords {
            detail::RecordFlush& into;
            modbus::ModbusConnection& from;
            ~TakeRecords() { into.records = from.log.take(); }
        } take{records, shared->connection};
        outcome.emplace(co_await op(shared->connection));
    }
    records.flush();
    co_return std::move(*outcome);
}

namespace detail {

template <typename T, typename Op>
asio::awaitable<T> hand_operation(modbus::SharedModbusConnection shared, LockReservation place,
                                  std::string_view error_prefix, Op op) {
    // `op` lives in this frame until the awaited body has finished. (A lambda that takes over a
    // coroutine parameter by init-capture inside the co_await expression is destroyed twice by
    // g++ 12, so the body refers to it instead.)
    Result<T> outcome = co_await with_locked_connection<T>(
        std::move(shared), std::move(place),
        [&op](modbus::ModbusConnection& connection) -> asio::awaitable<Result<T>> {
            if (auto check = corvane::HandProtocolConfig::assert_modbus(); !check.ok()) co_return check.error();
            co_return co_await op(connection);
        });
    if (!outcome.ok()) {
        std::string text = std::string(error_prefix) + error_report(outcome.error());
        detail::log_method_failure(text);
        throw runtime_error(std::move(text));
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(outcome).value();
}

}  // namespace detail

// The frame of every hand method (see the file comment). Call it from the method itself, in the
// calling thread: it takes the call's place in the lock queue there. `error_prefix` must be a
// literal. Its body starts on the calling thread: when the lock is free, the call writes its
// request there, and a runtime worker first runs when the reply arrives.
template <typename T, typename Op>
asio::awaitable<T> run_hand_operation(const modbus::SharedModbusConnection& shared, std::string_view error_prefix,
                                      Op op) {
    LockReservation place(shared->lock);
    return detail::hand_operation<T>(shared, std::move(place), error_prefix, std::move(op));
}

}  // namespace qn::py::hand

// Registers a method of PyModbusClient from a group file (at namespace scope):
//   QN_MODBUS_CLIENT_METHOD(set_finger_position, &set_finger_position_method, kSetFingerPositionSig,
//                           QN_METHOD_DOC("set_finger_position", "($self, position)"));
#define QN_MODBUS_CLIENT_METHOD(NAME, FN, SIG, DOC)                                              \
    [[maybe_unused]] static const bool qn_modbus_client_method_##NAME =                          \
        ::qn::py::hand::register_modbus_client_method(                                           \
            #NAME, [](::qn::py::hand::ModbusClientBuilder& b) { b.template method<FN, SIG>(DOC); })
