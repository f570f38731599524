// A test-only extension built from the same binding library as qn_device_sdk (never installed).
// It exposes parameter kinds, classes and log statements that no shipped function has yet, so
// the binding frame's texts and rules can be tested through a real module.
#include <array>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "ble/core.hpp"
#include "ble/lib.hpp"
#include "core/log.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/class_builder.hpp"
#include "python/binding/entry_guard.hpp"
#include "python/binding/enum_class.hpp"
#include "python/binding/function.hpp"
#include "python/binding/logging_bridge.hpp"
#include "python/binding/module.hpp"

namespace qn::py::testmod {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::testmod";

// ---- parameter kinds -----------------------------------------------------------------------
std::string takes_bool(bool flag) { return flag ? "true" : "false"; }
std::string takes_str(std::string text) { return text; }
std::size_t takes_bytes(BytesArg data) { return data.data.size(); }
std::vector<std::uint8_t> takes_u8_list(std::vector<std::uint8_t> values) { return values; }
std::uint32_t takes_three(std::uint16_t a, std::int8_t b, std::uint32_t c) { return a + b + c; }
std::uint64_t takes_u64(std::uint64_t v) { return v; }
std::string takes_optional(std::optional<std::vector<std::string>> names) {
    if (!names) return "absent";
    std::string out;
    for (const auto& n : *names) out += n + ";";
    return out;
}
std::tuple<std::string, std::uint16_t> takes_tuple_result(std::string host, std::uint16_t port) { return {host, port}; }
void unit_result(std::int32_t) {}

QN_SIGNATURE(kBoolSig, "takes_bool", nullptr, 1, "flag");
QN_SIGNATURE(kStrSig, "takes_str", nullptr, 1, "text");
QN_SIGNATURE(kBytesSig, "takes_bytes", nullptr, 1, "data");
QN_SIGNATURE(kU8ListSig, "takes_u8_list", nullptr, 1, "values");
QN_SIGNATURE(kThreeSig, "takes_three", nullptr, 3, "a", "b", "c");
QN_SIGNATURE(kU64Sig, "takes_u64", nullptr, 1, "v");
QN_SIGNATURE(kOptionalSig, "takes_optional", nullptr, 0, "names");
QN_SIGNATURE(kTupleSig, "takes_tuple_result", nullptr, 2, "host", "port");
QN_SIGNATURE(kUnitSig, "unit_result", nullptr, 1, "x");

// ---- faults ---------------------------------------------------------------------------------
std::string fault() { throw std::logic_error("index out of bounds: the len is 3 but the index is 7"); }
std::string fault_without_text() { throw 42; }

// ---- logging --------------------------------------------------------------------------------
QN_SIGNATURE(kLogSig, "log", nullptr, 2, "level", "message");
void log_at(std::int32_t level, std::string message) {
    QN_LOG_AT(static_cast<qn::log::Level>(level), kLogTarget, "{}", message);
}

QN_SIGNATURE(kLogTargetSig, "log_target", nullptr, 3, "target", "level", "message");
void log_target(std::string target, std::int32_t level, std::string message) {
    // The record keeps the target alive only during the call.
    QN_LOG_AT(static_cast<qn::log::Level>(level), target, "{}", message);
}

// Logs from a new native thread and returns at once; the thread waits for the interpreter lock.
QN_SIGNATURE(kLogThreadSig, "log_from_thread", nullptr, 1, "message");
void log_from_thread(std::string message) {
    std::thread([message] { QN_INFO("{}", message); }).detach();
}

// Native threads that keep logging for `ms` milliseconds, detached: used to check that records
// arriving while the interpreter shuts down neither hang nor end the process.
QN_SIGNATURE(kStormSig, "log_storm", nullptr, 2, "threads", "ms");
void log_storm(std::uint32_t threads, std::uint32_t ms) {
    for (std::uint32_t t = 0; t < threads; ++t) {
        std::thread([t, ms] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) QN_INFO("storm {}", t);
        }).detach();
    }
}

// Drops a reference on a native thread without the interpreter lock: it is queued and released
// by the next entry into the binding layer.
QN_SIGNATURE(kDropSig, "drop_on_thread", nullptr, 1, "obj");
void drop_on_thread(Ref obj) {
    std::thread([held = std::move(obj)]() mutable { held.reset(); }).join();
}

// ---- a class with borrows -------------------------------------------------------------------
struct Counter {
    std::int64_t value = 0;
};
struct CounterClass;
Ref call_back(Counter& self, Ref callback);
std::int64_t peek(const Counter& self) { return self.value; }
Counter new_counter(std::int64_t start) { return Counter{start}; }

struct CounterClass {
    using Value = Counter;
    static constexpr const char* kName = "Counter";
    static constexpr const char* kTextSignature = "(start)";
    static inline constexpr const char* kNewParams[] = {"start"};
    static inline constexpr CallSignature kNewSig{"__new__", "Counter", kNewParams, 1, 1};
    static inline constexpr const char* kCallbackParams[] = {"callback"};
    static inline constexpr CallSignature kCallbackSig{"call_back", "Counter", kCallbackParams, 1, 1};
    static inline constexpr CallSignature kPeekSig{"peek", "Counter", nullptr, 0, 0};
    static void describe(ClassBuilder<CounterClass>& b) {
        b.constructor<&new_counter, kNewSig>();
        b.method<&call_back, kCallbackSig>(QN_METHOD_DOC("call_back", "($self, callback)"));
        b.method<&peek, kPeekSig>(QN_METHOD_DOC("peek", "($self)"));
        b.getter("value", [](const Counter& c) { return c.value; });
    }
};

// Holds self exclusively while calling back into Python.
Ref call_back(Counter& self, Ref callback) {
    self.value += 1;
    return Ref::steal(check(PyObject_CallNoArgs(callback.get())));
}

struct SealedClass {
    using Value = int;
    static constexpr const char* kName = "Sealed";
    static constexpr const char* kTextSignature = nullptr;
    static void describe(ClassBuilder<SealedClass>&) {}
};
Instance<SealedClass> make_sealed() { return {7}; }

QN_SIGNATURE(kTakesCounterSig, "takes_counter", nullptr, 1, "counter");
std::int64_t takes_counter(SharedOf<CounterClass> counter) { return (*counter.ref).value; }

// ---- a 16-bit enumeration without constructor ------------------------------------------------
// The register-address variant of the enumeration template: values above 255, no constructor
// and no int_value, and a member named None.
enum class Register : std::uint16_t { None = 0, SetOta = 1000, Position = 1010, Last = 65535 };
struct RegisterMember {
    std::string_view name;
    Register value;
};
inline constexpr std::array<RegisterMember, 4> kRegisterMembers{{
    {"None", Register::None}, {"SetOta", Register::SetOta}, {"Position", Register::Position},
    {"Last", Register::Last}}};
struct RegisterEnum {
    using Native = Register;
    static constexpr const char* kName = "Register";
    static constexpr bool kHasConstructor = false;
    static constexpr auto& kMembers = kRegisterMembers;
};

}  // namespace
}  // namespace qn::py::testmod

QN_PY_ENUM(qn::py::testmod::RegisterEnum);

namespace qn::py::testmod {
namespace {

// A register as a result: a new object of the class, never the class attribute.
QN_SIGNATURE(kRegisterSig, "register_of", nullptr, 1, "value");
Register register_of(std::uint16_t value) { return static_cast<Register>(value); }

// ---- asynchronous bodies --------------------------------------------------------------------
std::atomic<int> g_live_bodies{0};
struct LiveBody {
    LiveBody() { ++g_live_bodies; }
    ~LiveBody() { --g_live_bodies; }
};

asio::awaitable<void> wait_ms(std::uint32_t ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::uint32_t> sleep_ms(std::uint32_t ms) {
    LiveBody live;
    co_await wait_ms(ms);
    co_return ms;
}
asio::awaitable<void> unit_body() { co_return; }
// The same body, started on a runtime worker (as a body whose first step may block).
OnRuntime<void> unit_body_on_runtime() { return {unit_body()}; }
asio::awaitable<std::vector<std::uint8_t>> bytes_body(std::uint32_t n) {
    co_await wait_ms(1);
    co_return std::vector<std::uint8_t>(n, 7);
}
asio::awaitable<void> fail_after(std::uint32_t ms, std::string text) {
    co_await wait_ms(ms);
    throw runtime_error("Failed to do the thing: " + text);
}
asio::awaitable<void> fault_in_body() {
    co_await wait_ms(1);
    throw std::out_of_range("vector index 9 out of range");
}
int live_bodies() { return g_live_bodies.load(); }

// Completions that finished bodies left in their loops' queues, not yet taken.
std::size_t queued_completions() { return detail::queued_completion_count(); }

// Calls `callback` on a runtime thread, holding the interpreter lock as every runtime thread
// does when it calls into Python; an exception it raises is printed.
QN_SIGNATURE(kCallFromRuntimeSig, "call_from_runtime", nullptr, 1, "callback");
void call_from_runtime(Ref callback) {
    asio::post(runtime::shared_runtime(), [callback = std::move(callback)]() mutable {
        with_interpreter_lock([&] {
            Ref result = Ref::steal(PyObject_CallNoArgs(callback.get()));
            if (!result) PyErr_PrintEx(0);
            callback.reset();
        });
    });
}

// Calls `callback` (no arguments) from a step of its body, on a runtime thread after a timer,
// holding the interpreter lock, and resolves to what it returned. An exception it raises fails
// the awaitable with RuntimeError "callback raised <repr>".
asio::awaitable<Ref> call_in_body_run(Ref callback) {
    co_await wait_ms(1);
    Ref result;
    std::string failure;
    with_interpreter_lock([&] {
        result = Ref::steal(PyObject_CallNoArgs(callback.get()));
        if (!result) {
            PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
            Ref text = Ref::steal(value != nullptr ? PyObject_Repr(value) : nullptr);
            const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            failure = utf8 != nullptr ? utf8 : "an unprintable exception";
            PyErr_Clear();
        }
        callback.reset();
    });
    if (!result) throw runtime_error("callback raised " + failure);
    co_return result;
}
QN_SIGNATURE(kCallInBodySig, "call_in_body", nullptr, 1, "callback");
asio::awaitable<Ref> call_in_body(Ref callback) { return call_in_body_run(std::move(callback)); }

// ---- the Bluetooth LE write, which only the EEG-cap commands reach ----------------------------
// (This module has its own copy of the central: initialise it here, not through qn_device_sdk.)
asio::awaitable<void> ble_init_body() { (void)co_await qn::ble::init_adapter(); }
asio::awaitable<void> ble_init_adapter() { return ble_init_body(); }
asio::awaitable<void> ble_write_body(std::string id, std::vector<std::uint8_t> data, bool with_response) {
    auto result = co_await qn::ble::write_value(std::move(id), std::move(data),
                                                with_response ? qn::ble::WriteType::WithResponse
                                                              : qn::ble::WriteType::WithoutResponse);
    if (!result) throw runtime_error(result.error().message());
}
asio::awaitable<void> ble_write_value(std::string id, BytesArg data, std::optional<bool> with_response) {
    return ble_write_body(std::move(id), std::vector<std::uint8_t>(data.data.begin(), data.data.end()),
                          with_response.value_or(false));
}
QN_SIGNATURE(kBleWriteSig, "ble_write_value", nullptr, 2, "id", "data", "with_response");

QN_SIGNATURE(kSleepSig, "sleep_ms", nullptr, 1, "ms");
QN_SIGNATURE(kBytesBodySig, "bytes_body", nullptr, 1, "n");
QN_SIGNATURE(kFailSig, "fail_after", nullptr, 2, "ms", "text");

PyMethodDef g_defs[] = {
    QN_FUNCTION_DEF("sleep_ms", "(ms)", sleep_ms, kSleepSig),
    QN_NOARGS_FUNCTION_DEF("unit_body", unit_body),
    QN_NOARGS_FUNCTION_DEF("unit_body_on_runtime", unit_body_on_runtime),
    QN_FUNCTION_DEF("bytes_body", "(n)", bytes_body, kBytesBodySig),
    QN_FUNCTION_DEF("fail_after", "(ms, text)", fail_after, kFailSig),
    QN_NOARGS_FUNCTION_DEF("fault_in_body", fault_in_body),
    QN_NOARGS_FUNCTION_DEF("live_bodies", live_bodies),
    QN_NOARGS_FUNCTION_DEF("queued_completions", queued_completions),
    QN_FUNCTION_DEF("call_from_runtime", "(callback)", call_from_runtime, kCallFromRuntimeSig),
    QN_FUNCTION_DEF("call_in_body", "(callback)", call_in_body, kCallInBodySig),
    QN_FUNCTION_DEF("takes_bool", "(flag)", takes_bool, kBoolSig),
    QN_FUNCTION_DEF("takes_str", "(text)", takes_str, kStrSig),
    QN_FUNCTION_DEF("takes_bytes", "(data)", takes_bytes, kBytesSig),
    QN_FUNCTION_DEF("takes_u8_list", "(values)", takes_u8_list, kU8ListSig),
    QN_FUNCTION_DEF("takes_three", "(a, b, c)", takes_three, kThreeSig),
    QN_FUNCTION_DEF("takes_u64", "(v)", takes_u64, kU64Sig),
    QN_FUNCTION_DEF("takes_optional", "(names=None)", takes_optional, kOptionalSig),
    QN_FUNCTION_DEF("takes_tuple_result", "(host, port)", takes_tuple_result, kTupleSig),
    QN_FUNCTION_DEF("unit_result", "(x)", unit_result, kUnitSig),
    QN_NOARGS_FUNCTION_DEF("fault", fault),
    QN_NOARGS_FUNCTION_DEF("fault_without_text", fault_without_text),
    QN_FUNCTION_DEF("log", "(level, message)", log_at, kLogSig),
    QN_FUNCTION_DEF("log_target", "(target, level, message)", log_target, kLogTargetSig),
    QN_FUNCTION_DEF("log_from_thread", "(message)", log_from_thread, kLogThreadSig),
    QN_FUNCTION_DEF("log_storm", "(threads, ms)", log_storm, kStormSig),
    QN_FUNCTION_DEF("drop_on_thread", "(obj)", drop_on_thread, kDropSig),
    QN_NOARGS_FUNCTION_DEF("make_sealed", make_sealed),
    QN_FUNCTION_DEF("takes_counter", "(counter)", takes_counter, kTakesCounterSig),
    QN_FUNCTION_DEF("register_of", "(value)", register_of, kRegisterSig),
    QN_NOARGS_FUNCTION_DEF("ble_init_adapter", ble_init_adapter),
    QN_FUNCTION_DEF("ble_write_value", "(id, data, with_response=False)", ble_write_value, kBleWriteSig),
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_qn_testmod", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qn::py::testmod

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qn_testmod() {
    using namespace qn::py;
    using namespace qn::py::testmod;
    return entry_guard([]() -> PyObject* {
        Ref module = Ref::steal(check(PyModule_Create2(&g_def, 1013)));
        install_logging_bridge();
        PyClass<CounterClass>::add_to(module.get());
        PyEnum<RegisterEnum>::add_to(module.get());
        for (auto& def : g_defs) add_function(module.get(), &def);
        return module.release();
    });
}
