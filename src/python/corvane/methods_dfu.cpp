// PyModbusClient: the hand's firmware update, and the two Python callbacks it reports through.
//
// start_dfu resolves once the update is running; the update then calls `dfu_state_cb(slave_id,
// state)` and `dfu_progress_cb(slave_id, fraction)` from runtime threads. Each callable gets a
// strand of its own: its calls run one at a time, in the order the update made them, each
// holding the interpreter lock only for the call. The update only queues a call, so it never
// waits for Python, and nothing calls Python or logs while a lock of the update is held.
// The update belongs to the start_dfu call: the callbacks run with that call's loop context
// installed, so an awaitable they make belongs to the loop that started the update.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error_report.hpp"
#include "core/log.hpp"
#include "corvane/device.hpp"
#include "corvane/device_ota.hpp"
#include "python/binding/function.hpp"
#include "python/corvane/modbus_client.hpp"
#include "runtime/shared_runtime.hpp"

namespace qn::py::hand {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::corvane::modbus_client";

using corvane::DfuState;
using modbus::ModbusConnection;
using modbus::SharedModbusConnection;
namespace device_ota = ::qn::corvane::device_ota;

// One callable passed to start_dfu, with the slave id it reports for.
struct PythonCallable {
    PythonCallable(Ref o, std::uint8_t id, SharedLoopContext loop)
        : object(std::move(o)),
          slave_id(id),
          loop(std::move(loop)),
          calls(asio::make_strand(runtime::shared_runtime())) {}

    Ref object;  // a reference dropped without the interpreter lock is released later (Ref)
    std::uint8_t slave_id;
    SharedLoopContext loop;  // of the start_dfu call
    asio::strand<asio::io_context::executor_type> calls;  // one call at a time, in order
};

// "<type>: <message>" of the exception set on this thread, which is cleared.
std::string take_exception_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return "unknown error";
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value != nullptr) {
        Ref str = Ref::steal(PyObject_Str(value));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (utf8 == nullptr) {
            PyErr_Clear();
        } else if (*utf8 != '\0') {
            text += ": ";
            text += utf8;
        }
    }
    return text;
}

using CallbackValue = std::variant<DfuState, float>;

// Calls the callable with (slave id as int, state value as int or fraction as float) holding
// the interpreter lock; returns the text of the exception it raised, if any. Nothing is called
// once the interpreter is shutting down.
std::optional<std::string> call_python_callback(const PythonCallable& target, CallbackValue value) {
    std::optional<std::string> failure;
    with_interpreter_lock([&] {
        LoopContextScope scope(target.loop);
        Ref second = Ref::steal(std::holds_alternative<DfuState>(value)
                                    ? PyLong_FromLong(corvane::value_of(std::get<DfuState>(value)))
                                    : PyFloat_FromDouble(static_cast<double>(std::get<float>(value))));
        Ref first = Ref::steal(PyLong_FromLong(target.slave_id));
        Ref args = Ref::steal(first && second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr);
        Ref result = Ref::steal(args ? PyObject_Call(target.object.get(), args.get(), nullptr) : nullptr);
        if (!result) failure = take_exception_text();
    });
    return failure;
}

void forward(const PythonCallable& target, CallbackValue value) {
    if (auto failure = call_python_callback(target, value)) QN_ERROR("Failed to call Python callback: {}", *failure);
}

// The state callback of an update: Debug "DFU state: {}", then the call.
void on_dfu_state(const std::shared_ptr<PythonCallable>& target, DfuState state) {
    asio::post(target->calls, [target, state] {
        QN_DEBUG("DFU state: {}", state);
        forward(*target, state);
    });
}

// The progress callback: Debug "DFU progress: {:.2}%" (the fraction times 100), then the call.
void on_dfu_progress(const std::shared_ptr<PythonCallable>& target, float fraction) {
    asio::post(target->calls, [target, fraction] {
        QN_DEBUG("DFU progress: {:.2f}%", fraction * 100.0f);
        forward(*target, fraction);
    });
}

device_ota::DfuCallbacks make_callbacks(Ref state_cb, Ref progress_cb, std::uint8_t slave_id,
                                       const SharedLoopContext& loop) {
    auto state = std::make_shared<PythonCallable>(std::move(state_cb), slave_id, loop);
    auto progress = std::make_shared<PythonCallable>(std::move(progress_cb), slave_id, loop);
    device_ota::DfuCallbacks callbacks;
    callbacks.state = std::make_shared<const corvane::DfuStateCallback>(
        [state](DfuState s) { on_dfu_state(state, s); });
    callbacks.progress = std::make_shared<const corvane::DfuProgressCallback>(
        [progress](float f) { on_dfu_progress(progress, f); });
    return callbacks;
}

[[noreturn]] void fail(const Error& error) {
    std::string text = "Error starting DFU: " + error_report(error);
    detail::log_method_failure(text);
    throw runtime_error(std::move(text));
}

asio::awaitable<void> start_dfu_body(SharedModbusConnection shared, LockReservation place, std::string path,
                                     std::uint64_t wait_secs, Ref state_cb, Ref progress_cb) {
    // Set when the client was made and never changed, so it is read without the client lock.
    const std::uint8_t slave_id = shared->connection.slave_id;
    // The path checks and the hand's record need no lock of the client; the record is made here,
    // before the lock, because making it logs.
    if (auto checked = device_ota::check_dfu_file_path(path); !checked.ok()) fail(checked.error());
    auto device = corvane::HandDeviceRegistry::get_or_create(slave_id);
    // This step runs with the start_dfu call's loop context installed.
    auto callbacks = make_callbacks(std::move(state_cb), std::move(progress_cb), slave_id, current_loop_context());

    Result<device_ota::OtaLaunch> started = co_await with_locked_connection<device_ota::OtaLaunch>(
        std::move(shared), std::move(place), [&](ModbusConnection& connection) {
            return device_ota::start_dfu(connection, device, path, wait_secs, callbacks);
        });
    if (!started.ok()) fail(started.error());
    device_ota::launch_ota(std::move(started).value());
}

// Starts on the runtime: the update reads and checks the image file first.
OnRuntime<void> start_dfu(const SharedModbusConnection& self, std::string dfu_file_path, std::uint64_t wait_secs,
                          Ref dfu_state_cb, Ref dfu_progress_cb) {
    LockReservation place(self->lock);
    return {start_dfu_body(self, std::move(place), std::move(dfu_file_path), wait_secs, std::move(dfu_state_cb),
                           std::move(dfu_progress_cb))};
}

QN_SIGNATURE(kStartDfu, "start_dfu", "PyModbusClient", 4, "dfu_file_path", "wait_secs", "dfu_state_cb",
             "dfu_progress_cb");

}  // namespace

QN_MODBUS_CLIENT_METHOD(start_dfu, &start_dfu, kStartDfu,
                        QN_METHOD_DOC("start_dfu", "($self, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)"));

}  // namespace qn::py::hand
