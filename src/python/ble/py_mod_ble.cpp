#include "python/ble/py_mod_ble.hpp"

#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "core/debug_fmt.hpp"
#include "core/log.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "python/binding/module.hpp"

namespace qn::py {

namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::ble::py_mod_ble";

using qn::ble::BLEDeviceInfo;
using qn::ble::CentralAdapterState;
using qn::ble::ConnectionState;
using qn::ble::ScanResult;

// ---- Python slots -----------------------------------------------------------------------------

enum class Kind : std::size_t {
    AdapterState,
    DeviceDiscovered,
    ScanResult,
    ConnectionState,
    ReceivedData,
    BatteryLevel,
    DeviceInfo,
    Count,
};

// The Python callable of one kind. The lock guards `callable` only and is taken with the
// interpreter lock held; it is never held while Python code runs (a callable is copied out
// first, and a replaced one is released after unlocking), so a callback may call its own setter.
struct PySlot {
    std::mutex mutex;
    Ref callable;
};

PySlot& py_slot(Kind kind) {
    static auto* slots = new std::array<PySlot, static_cast<std::size_t>(Kind::Count)>();
    return (*slots)[static_cast<std::size_t>(kind)];
}

Ref read_slot(Kind kind) {
    auto& slot = py_slot(kind);
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.callable;
}

// PyErr { type: <class 'ValueError'>, value: ValueError('bad'), traceback: Some(<traceback …>) }
std::string error_debug_text(PyObject* type, PyObject* value, PyObject* traceback) {
    auto repr = [](PyObject* obj) -> std::string {
        if (obj == nullptr) return "None";
        Ref text = Ref::steal(PyObject_Repr(obj));
        if (!text) {
            PyErr_Clear();
            return "<unprintable object>";
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return "<unprintable object>";
        }
        return std::string(utf8, static_cast<std::size_t>(size));
    };
    std::string tb = traceback != nullptr ? "Some(" + repr(traceback) + ")" : "None";
    return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}", repr(type), repr(value), tb);
}

// Logs the error set on this thread as a failed callback and clears it.
void report_callback_error() {
    ensure_error_set();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback == nullptr && value != nullptr) traceback = PyException_GetTraceback(value);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(traceback);
    const std::string text = error_debug_text(type, value, traceback);
    QN_ERROR("Error calling callback: {}", text);
}

// Runs `call(callable)` for the callable of `kind` with the interpreter lock held; reports a
// Python failure as the forwarders do. The native arguments are owned by `call`.
template <typename Call>
void forward(Kind kind, Call&& call) {
    with_interpreter_lock([&] {
        Ref callable = read_slot(kind);
        if (!callable) {
            QN_WARN("No callback set");
            return;
        }
        try {
            Ref result = call(callable.get());
        } catch (const ErrorAlreadySet&) {
            report_callback_error();
        } catch (const PyError& e) {
            e.restore();
            report_callback_error();
        } catch (const std::exception& fault) {
            QN_ERROR("Error calling callback: {}", fault.what());
        }
    });
}

Ref new_str(const std::string& text) {
    return Ref::steal(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

Ref tuple_of(std::initializer_list<Ref*> items) {
    Ref tuple = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t i = 0;
    for (Ref* item : items) PyTuple_SET_ITEM(tuple.get(), i++, item->release());
    return tuple;
}

// ---- forwarders: stateless, they look their Python slot up at every call ---------------------

void forward_adapter_state(CentralAdapterState state) {
    forward(Kind::AdapterState, [&](PyObject* callable) {
        Ref value = Ref::steal(check(PyLong_FromLong(static_cast<long>(state))));
        return call_python_callable(callable, tuple_of({&value}));
    });
}

void forward_device_discovered(ScanResult result) {
    forward(Kind::DeviceDiscovered, [&](PyObject* callable) {
        std::string id = result.id;
        return call_python_scan_result(callable, std::move(id), std::move(result));
    });
}

void forward_scan_result(ScanResult result) {
    forward(Kind::ScanResult, [&](PyObject* callable) {
        std::string id = result.id;
        return call_python_scan_result(callable, std::move(id), std::move(result));
    });
}

void forward_connection_state(std::string id, ConnectionState state) {
    forward(Kind::ConnectionState, [&](PyObject* callable) {
        return call_python_id_value(callable, std::move(id), static_cast<std::uint8_t>(state));
    });
}

void forward_received_data(std::string id, std::vector<std::uint8_t> data) {
    forward(Kind::ReceivedData, [&](PyObject* callable) {
        Ref id_obj = new_str(id);
        Ref bytes = Ref::steal(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                               static_cast<Py_ssize_t>(data.size()))));
        return call_python_callable(callable, tuple_of({&id_obj, &bytes}));
    });
}

void forward_battery_level(std::string id, std::uint8_t level) {
    forward(Kind::BatteryLevel, [&](PyObject* callable) { return call_python_id_value(callable, std::move(id), level); });
}

void forward_device_info(std::string id, BLEDeviceInfo info) {
    forward(Kind::DeviceInfo, [&](PyObject* callable) {
        Ref id_obj = new_str(id);
        Ref info_obj = Ref::steal(PyClass<BLEDeviceInfoClass>::create(std::move(info)));
        return call_python_callable(callable, tuple_of({&id_obj, &info_obj}));
    });
}

void register_forwarder(Kind kind) {
    switch (kind) {
        case Kind::AdapterState: qn::ble::register_adapter_state_callback(&forward_adapter_state); break;
        case Kind::DeviceDiscovered: qn::ble::register_device_discovered_callback(&forward_device_discovered); break;
        case Kind::ScanResult: qn::ble::register_scan_result_callback(&forward_scan_result); break;
        case Kind::ConnectionState: qn::ble::register_connection_state_callback(&forward_connection_state); break;
        case Kind::ReceivedData: qn::ble::register_received_data_callback(&forward_received_data); break;
        case Kind::BatteryLevel: qn::ble::register_battery_level_callback(&forward_battery_level); break;
        case Kind::DeviceInfo: qn::ble::register_device_info_callback(&forward_device_info); break;
        case Kind::Count: break;
    }
}

// ---- setters ----------------------------------------------------------------------------------

template <Kind K>
void set_callback(Ref func) {
    auto& slot = py_slot(K);
    Ref previous;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        previous = std::exchange(slot.callable, std::move(func));
        // Registered only once the callable is stored, so a forwarder never finds the slot empty.
        register_forwarder(K);
    }
    // `previous` is released here, outside the lock: its release may run Python code.
}

// ---- the five operations ----------------------------------------------------------------------

// The three adapter and scan operations resolve to () whatever their outcome; a failure (no
// adapter, BlueZ refusing, no scan to stop) is logged at Warn with its text, so that it is seen.
void warn_if_failed(const Result<void>& outcome, std::string_view what) {
    if (!outcome) QN_WARN("Failed to {}: {}", what, outcome.error().message());
}

asio::awaitable<void> init_adapter_body() { warn_if_failed(co_await qn::ble::init_adapter(), "initialize adapter"); }
asio::awaitable<void> init_adapter() { return init_adapter_body(); }

asio::awaitable<void> start_scan_body(std::vector<std::string> texts) {
    std::vector<qn::ble::Uuid> uuids;
    uuids.reserve(texts.size());
    for (const auto& text : texts) {
        auto uuid = qn::ble::Uuid::parse(text);
        if (!uuid) throw runtime_error("invalid UUID: " + qn::debug_fmt::quoted(text));
        uuids.push_back(*uuid);
    }
    warn_if_failed(co_await qn::ble::start_scan_with_uuids(std::move(uuids)), "start scan");
}
asio::awaitable<void> start_scan(std::optional<std::vector<std::string>> with_uuids) {
    return start_scan_body(with_uuids.value_or(std::vector<std::string>{}));
}

asio::awaitable<void> stop_scan_body() { warn_if_failed(co_await qn::ble::stop_scan(), "stop scan"); }
asio::awaitable<void> stop_scan() { return stop_scan_body(); }

// What becomes of a connection that a connect made is settled between the connect's body and
// its future: the future resolving keeps it; a future that ends otherwise (above all, cancelled)
// gives it up, also when the cancel came too late to stop the body (it had no suspension left,
// or had finished and only its result was on the way). A body still suspended when the cancel
// comes is stopped there and gives its connection up itself (qn::ble::connect_ble).
//
// The future's done callback acts on its end only on a later round of the loop. An operation on
// the peripheral called in between (after the cancel) must still take effect after the giving
// up: such a call first settles the connects of the peripheral whose futures have ended
// (settle_ended_connects), so that the giving up takes its place in the peripheral's queue ahead
// of the call's.
struct ConnectFate {
    // Guards the fields up to `give_up_place`. Never held while calling Python or logging; what it
    // guards is given up after it is released.
    std::mutex mutex;
    bool settled = false;                  // the future's end has been acted upon
    bool future_ended_without_it = false;  // ... and gives up the connection
    bool body_ended = false;
    qn::ble::MadeConnection made;  // the body's connection, until the future's end is acted upon
    // Taken when the future ended without the connection while the body still ran: a connection
    // the body makes is given up in this place, and until the body has ended the operations
    // called later wait behind it.
    std::optional<qn::ble::PeripheralPlace> give_up_place;

    // Set before the fate is registered among the pending connects, read under the interpreter lock.
    std::optional<qn::ble::Uuid> peripheral;
    Ref future;  // a weak reference to the future
};

// The connects of each peripheral whose futures may end before their done callbacks run. An entry
// lives as long as its fate; expired ones are pruned when a connect is added.
struct PendingConnects {
    std::mutex mutex;  // guards `fates`; never held while calling Python
    std::map<qn::ble::Uuid, std::vector<std::weak_ptr<ConnectFate>>> fates;
};

PendingConnects& pending_connects() {
    static auto* pending = new PendingConnects;
    return *pending;
}

void add_pending_connect(const std::shared_ptr<ConnectFate>& fate) {
    auto& pending = pending_connects();
    std::lock_guard<std::mutex> lock(pending.mutex);
    for (auto it = pending.fates.begin(); it != pending.fates.end();) {
        std::erase_if(it->second, [](const auto& f) { return f.expired(); });
        it = it->second.empty() ? pending.fates.erase(it) : std::next(it);
    }
    pending.fates[*fate->peripheral].push_back(fate);
}

std::vector<std::shared_ptr<ConnectFate>> pending_connects_of(const qn::ble::Uuid& peripheral) {
    auto& pending = pending_connects();
    std::lock_guard<std::mutex> lock(pending.mutex);
    std::vector<std::shared_ptr<ConnectFate>> out;
    auto it = pending.fates.find(peripheral);
    if (it == pending.fates.end()) return out;
    for (const auto& f : it->second) {
        if (auto fate = f.lock()) out.push_back(std::move(fate));
    }
    return out;
}

// Acts on the end of a connect's future: `resolved`, it keeps the connection; otherwise it gives
// it up, in a place taken now. Only the first call acts.
void settle(ConnectFate& fate, bool resolved) {
    qn::ble::MadeConnection taken;
    {
        std::lock_guard<std::mutex> lock(fate.mutex);
        if (fate.settled) return;
        fate.settled = true;
        fate.future_ended_without_it = !resolved;
        taken = std::move(fate.made);
        if (!resolved && taken.empty() && !fate.body_ended && fate.peripheral) {
            fate.give_up_place.emplace(qn::ble::peripheral_turns().place(*fate.peripheral));
        }
    }
    if (resolved) {
        taken.keep();
    } else {
        taken.give_up();
    }
}

// True when the (done) future holds a result; false when it was cancelled or holds an exception.
bool future_resolved(PyObject* future) {
    Ref cancelled = Ref::steal(check(PyObject_CallMethod(future, "cancelled", nullptr)));
    const int truth = PyObject_IsTrue(cancelled.get());
    if (truth < 0) throw ErrorAlreadySet();
    if (truth != 0) return false;
    Ref error = Ref::steal(check(PyObject_CallMethod(future, "exception", nullptr)));
    return error.get() == Py_None;
}

// Settles the connects of the peripheral whose futures have ended. Needs the interpreter lock.
void settle_ended_connects(const qn::ble::Uuid& peripheral) {
    for (const auto& fate : pending_connects_of(peripheral)) {
        Ref future = Ref::steal(check(PyObject_CallNoArgs(fate->future.get())));  // None once collected
        if (future.get() == Py_None) continue;
        Ref done = Ref::steal(check(PyObject_CallMethod(future.get(), "done", nullptr)));
        const int truth = PyObject_IsTrue(done.get());
        if (truth < 0) throw ErrorAlreadySet();
        if (truth != 0) settle(*fate, future_resolved(future.get()));
    }
}

// Marks the end of a connect's body, however it ends: a place taken for giving up a connection it
// might still make is no longer needed.
class BodyEnd {
public:
    explicit BodyEnd(std::shared_ptr<ConnectFate> fate) : fate_(std::move(fate)) {}
    BodyEnd(const BodyEnd&) = delete;
    BodyEnd& operator=(const BodyEnd&) = delete;
    ~BodyEnd() {
        std::optional<qn::ble::PeripheralPlace> unused;
        {
            std::lock_guard<std::mutex> lock(fate_->mutex);
            fate_->body_ended = true;
            if (fate_->give_up_place) unused.emplace(std::move(*fate_->give_up_place));
            fate_->give_up_place.reset();
        }
    }  // `unused` leaves the queue here

private:
    std::shared_ptr<ConnectFate> fate_;
};

asio::awaitable<void> connect_body(std::string id, std::optional<qn::ble::PeripheralPlace> place,
                                   std::shared_ptr<ConnectFate> fate) {
    BodyEnd end(fate);
    auto result = co_await qn::ble::connect_ble(std::move(id), std::move(place));
    if (!result) throw runtime_error(result.error().message());
    qn::ble::MadeConnection unwanted;
    std::optional<qn::ble::PeripheralPlace> unwanted_place;
    {
        std::lock_guard<std::mutex> lock(fate->mutex);
        if (fate->future_ended_without_it) {
            unwanted = std::move(result.value());
            if (fate->give_up_place) unwanted_place.emplace(std::move(*fate->give_up_place));
            fate->give_up_place.reset();
        } else {
            fate->made = std::move(result.value());
        }
    }
    unwanted.give_up(std::move(unwanted_place));
}

// The future's done callback (self: a capsule holding the fate).
constexpr const char* kFateCapsule = "qn_device_sdk.ble.connect_fate";

PyObject* connect_settled(PyObject* capsule, PyObject* future) {
    return entry_guard([&]() -> PyObject* {
        auto* fate = static_cast<std::shared_ptr<ConnectFate>*>(PyCapsule_GetPointer(capsule, kFateCapsule));
        if (fate == nullptr) return nullptr;
        settle(**fate, future_resolved(future));
        Py_RETURN_NONE;
    });
}

PyMethodDef g_connect_settled_def = {"connect_settled", &connect_settled, METH_O, nullptr};

void destroy_fate_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<ConnectFate>*>(PyCapsule_GetPointer(capsule, kFateCapsule));
}

}  // namespace

// ble.connect's result: its future, with the done callback that settles the fate of a connection.
struct ConnectCall {
    asio::awaitable<void> body;
    std::shared_ptr<ConnectFate> fate;
};

template <>
struct ToPy<ConnectCall> {
    static PyObject* convert(ConnectCall call) {
        Ref future = Ref::steal(make_awaitable(std::move(call.body)));
        // Should the callback not be added, the fate goes with its last owner, the body, and a
        // connection made then is given up: nobody would receive it.
        if (call.fate->peripheral) {
            call.fate->future = Ref::steal(check(PyWeakref_NewRef(future.get(), nullptr)));
            add_pending_connect(call.fate);
        }
        auto holder = std::make_unique<std::shared_ptr<ConnectFate>>(std::move(call.fate));
        Ref capsule = Ref::steal(check(PyCapsule_New(holder.get(), kFateCapsule, &destroy_fate_capsule)));
        holder.release();  // the capsule owns it now
        Ref settle = Ref::steal(check(PyCFunction_New(&g_connect_settled_def, capsule.get())));
        Ref added = Ref::steal(check(PyObject_CallMethod(future.get(), "add_done_callback", "O", settle.get())));
        return future.release();
    }
};

namespace {

ConnectCall connect(std::string id) {
    auto fate = std::make_shared<ConnectFate>();
    fate->peripheral = qn::ble::Uuid::parse(id);
    auto place = reserve_ble_turn(id);
    return ConnectCall{connect_body(std::move(id), std::move(place), fate), fate};
}

asio::awaitable<void> disconnect_body(std::string id, std::optional<qn::ble::PeripheralPlace> place) {
    auto result = co_await qn::ble::disconnect_ble(std::move(id), std::move(place));
    if (!result) throw runtime_error(result.error().message());
}
asio::awaitable<void> disconnect(std::string id) {
    auto place = reserve_ble_turn(id);
    return disconnect_body(std::move(id), std::move(place));
}

QN_SIGNATURE(kStartScanSig, "start_scan", nullptr, 0, "with_uuids");
QN_SIGNATURE(kConnectSig, "connect", nullptr, 1, "id");
QN_SIGNATURE(kDisconnectSig, "disconnect", nullptr, 1, "id");
QN_SIGNATURE(kSetAdapterStateSig, "set_adapter_state_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetDeviceDiscoveredSig, "set_device_discovered_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetScanResultSig, "set_scan_result_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetConnectionStateSig, "set_connection_state_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetReceivedDataSig, "set_received_data_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetBatteryLevelSig, "set_battery_level_callback", nullptr, 1, "func");
QN_SIGNATURE(kSetDeviceInfoSig, "set_device_info_callback", nullptr, 1, "func");

PyMethodDef g_functions[] = {
    QN_NOARGS_FUNCTION_DEF("init_adapter", init_adapter),
    QN_FUNCTION_DEF("start_scan", "(with_uuids=None)", start_scan, kStartScanSig),
    QN_NOARGS_FUNCTION_DEF("stop_scan", stop_scan),
    QN_FUNCTION_DEF("connect", "(id)", connect, kConnectSig),
    QN_FUNCTION_DEF("disconnect", "(id)", disconnect, kDisconnectSig),
    QN_FUNCTION_DEF("set_adapter_state_callback", "(func)", set_callback<Kind::AdapterState>, kSetAdapterStateSig),
    QN_FUNCTION_DEF("set_device_discovered_callback", "(func)", set_callback<Kind::DeviceDiscovered>,
                    kSetDeviceDiscoveredSig),
    QN_FUNCTION_DEF("set_scan_result_callback", "(func)", set_callback<Kind::ScanResult>, kSetScanResultSig),
    QN_FUNCTION_DEF("set_connection_state_callback", "(func)", set_callback<Kind::ConnectionState>,
                    kSetConnectionStateSig),
    QN_FUNCTION_DEF("set_received_data_callback", "(func)", set_callback<Kind::ReceivedData>, kSetReceivedDataSig),
    QN_FUNCTION_DEF("set_battery_level_callback", "(func)", set_callback<Kind::BatteryLevel>, kSetBatteryLevelSig),
    QN_FUNCTION_DEF("set_device_info_callback", "(func)", set_callback<Kind::DeviceInfo>, kSetDeviceInfoSig),
};

}  // namespace

// ---- value classes ------------------------------------------------------------------------------

void ScanResultClass::describe(ClassBuilder<ScanResultClass>& b) {
    b.getter("id", [](const ScanResult& r) { return r.id; });
    b.getter("name", [](const ScanResult& r) { return r.name; });
    b.getter("rssi", [](const ScanResult& r) { return r.rssi; });
    b.getter("is_in_pairing_mode", [](const ScanResult& r) { return r.is_in_pairing_mode; });
    b.getter("battery_level", [](const ScanResult& r) { return r.battery_level; });
}

void BLEDeviceInfoClass::describe(ClassBuilder<BLEDeviceInfoClass>& b) {
    b.getter("manufacturer", [](const BLEDeviceInfo& i) { return i.manufacturer; });
    b.getter("model", [](const BLEDeviceInfo& i) { return i.model; });
    b.getter("serial", [](const BLEDeviceInfo& i) { return i.serial; });
    b.getter("hardware", [](const BLEDeviceInfo& i) { return i.hardware; });
    b.getter("firmware", [](const BLEDeviceInfo& i) { return i.firmware; });
}

// ---- calling Python -----------------------------------------------------------------------------

Ref call_python_callable(PyObject* callable, Ref args) {
    PyObject* result = PyObject_Call(callable, args.get(), nullptr);
    if (result == nullptr) {
        ensure_error_set();
        throw ErrorAlreadySet{};
    }
    return Ref::steal(result);
}

Ref call_python_id_value(PyObject* callable, std::string id, std::uint8_t value) {
    Ref id_obj = new_str(id);
    Ref value_obj = Ref::steal(check(PyLong_FromLong(value)));
    return call_python_callable(callable, tuple_of({&id_obj, &value_obj}));
}

Ref call_python_scan_result(PyObject* callable, std::string id, ScanResult result) {
    Ref id_obj = new_str(id);
    Ref result_obj = Ref::steal(PyClass<ScanResultClass>::create(std::move(result)));
    return call_python_callable(callable, tuple_of({&id_obj, &result_obj}));
}

std::optional<qn::ble::PeripheralPlace> reserve_ble_turn(std::string_view id) {
    auto peripheral = qn::ble::Uuid::parse(id);
    if (!peripheral) return std::nullopt;
    settle_ended_connects(*peripheral);
    return qn::ble::peripheral_turns().place(*peripheral);
}

void register_ble(PyObject* module) {
    PyEnum<CentralAdapterStateEnum>::add_to(module);
    PyEnum<ConnectionStateEnum>::add_to(module);
    for (auto& def : g_functions) add_function(module, &def);
}

}  // namespace qn::py
