// The `ble` submodule: the enumerations CentralAdapterState and ConnectionState, the five
// awaitable operations of the Bluetooth LE central, the seven callback setters, and the value
// classes ScanResult and BLEDeviceInfo that reach Python only as callback arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ble/enums.hpp"
#include "ble/peripheral_turns.hpp"
#include "ble/records.hpp"
#include "python/binding/class_builder.hpp"
#include "python/binding/enum_class.hpp"

namespace qn::py {

struct CentralAdapterStateEnum {
    using Native = qn::ble::CentralAdapterState;
    static constexpr const char* kName = "CentralAdapterState";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::ble::kCentralAdapterStateMembers;
};

struct ConnectionStateEnum {
    using Native = qn::ble::ConnectionState;
    static constexpr const char* kName = "ConnectionState";
    static constexpr bool kHasConstructor = true;
    static constexpr auto& kMembers = qn::ble::kConnectionStateMembers;
};

struct ScanResultClass {
    using Value = qn::ble::ScanResult;
    static constexpr const char* kName = "ScanResult";
    static constexpr const char* kTextSignature = nullptr;
    static void describe(ClassBuilder<ScanResultClass>& b);
};

struct BLEDeviceInfoClass {
    using Value = qn::ble::BLEDeviceInfo;
    static constexpr const char* kName = "BLEDeviceInfo";
    static constexpr const char* kTextSignature = nullptr;
    static void describe(ClassBuilder<BLEDeviceInfoClass>& b);
};

// Fills the `ble` module: the two enumerations, then the twelve functions, in that order.
void register_ble(PyObject* module);

// The place in the peripheral's queue (ble/lib.hpp) of an operation on the peripheral that `id`
// names, taken at the call; none for a text that is no peripheral id. Connects of the peripheral
// whose futures have ended (were cancelled) but whose done callbacks have not run yet are settled
// first, so that the giving up of their connections takes effect before the operation. Needs the
// interpreter lock.
std::optional<qn::ble::PeripheralPlace> reserve_ble_turn(std::string_view id);

// Calling Python; the caller holds the interpreter lock. Each returns the call's result (a new
// reference) or throws ErrorAlreadySet with the Python error set (SystemError when the call
// failed without one).
//
// Calls `callable(*args)` with no keywords; `args` (a tuple) is consumed.
Ref call_python_callable(PyObject* callable, Ref args);
// Calls `callable(id, value)` with a str and an int.
Ref call_python_id_value(PyObject* callable, std::string id, std::uint8_t value);
// Calls `callable(id, result)` with a str and a new ScanResult made from `result`; when the
// object cannot be made, no call is made.
Ref call_python_scan_result(PyObject* callable, std::string id, qn::ble::ScanResult result);

}  // namespace qn::py

QN_PY_ENUM(qn::py::CentralAdapterStateEnum);
QN_PY_ENUM(qn::py::ConnectionStateEnum);
