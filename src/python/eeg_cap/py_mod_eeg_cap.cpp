/*
 * Binds the cap's data layer to Python: functions that size, read and clear the sample buffers, a
 * frame decoder, and four set-callback functions that each put a Python callable in its own
 * process-wide slot. connect_eeg_cap_data hands the data layer, for replies and for impedances, an
 * occupancy test of the matching slot and a delivery function. Deliveries run on runtime threads:
 * call_slot takes the interpreter lock, copies the callable out under the slot's mutex, builds the
 * argument tuple and calls it, dropping any result or error. Storing swaps the new reference in
 * and releases the old one only after the slot's mutex is released.
 */
#include "python/eeg_cap/py_mod_eeg_cap.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "data_handler/data_handler.hpp"
#include "eeg_cap/data.hpp"
#include "python/binding/float_list.hpp"
#include "python/binding/function.hpp"
#include "python/binding/gil.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"

namespace qn::py {
namespace {

namespace data = qn::eeg_cap::data;

// One process-wide callable slot. `mutex` guards `callable` and is held only to store, swap or
// copy the reference: never while a reference is released or a callable runs.
struct CallableSlot {
    std::mutex mutex;
    Ref callable;  // absent until a set-callback function fills it; Python's None is a value
};

// The function-local static makes each slot exactly once, on the first call from any thread;
// reaching it through a pointer means no destructor ever runs. The four accessors differ only in
// the slot they return.
CallableSlot& msg_resp_slot() {
    static auto* slot = new CallableSlot();  // never destroyed: runtime threads may read it at exit
    return *slot;
}
CallableSlot& imp_data_slot() {
    static auto* slot = new CallableSlot();
    return *slot;
}
CallableSlot& eeg_data_slot() {
    static auto* slot = new CallableSlot();
    return *slot;
}
CallableSlot& imu_data_slot() {
    static auto* slot = new CallableSlot();
    return *slot;
}

// Interpreter lock held.
void store(CallableSlot& slot, Ref callable) {
    {
        // Swapping moves the previous reference into the parameter, so its release, which can run
        // Python code that calls store on this same slot, happens after the guard ends instead of
        // under the non-recursive mutex.
        std::lock_guard<std::mutex> guard(slot.mutex);
        std::swap(slot.callable, callable);
    }
    // `callable` now holds the previous reference: released here, after the slot's lock.
}

// Reads only whether a reference is held and touches no reference count. A slot holding None
// counts as occupied.
bool occupied(CallableSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.mutex);
    return static_cast<bool>(slot.callable);
}

// Interpreter lock held (copying a reference touches its count).
Ref copy_out(CallableSlot& slot) {
    // The copy is the caller's own strong reference, so the callable stays alive through the call
    // even if store replaces it meanwhile.
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.callable;
}

// Calls the slot's callable, if one is still stored, with the arguments `make_args` builds.
// The result and any exception are dropped: the device's data path must go on whatever the
// callable does. Runs on a runtime thread; takes the interpreter lock for the whole call.
template <typename MakeArgs>
void call_slot(CallableSlot& slot, MakeArgs&& make_args) {
    with_interpreter_lock([&] {
        Ref callable = copy_out(slot);
        // Empty when no callable was set or it was cleared after the data layer chose to deliver;
        // no arguments are built then.
        if (!callable) return;
        // make_args returns a new reference, or null with a Python error set; stealing it releases
        // the tuple when this scope ends.
        Ref args = Ref::steal(make_args());
        if (!args) {
            PyErr_Clear();
            return;
        }
        Ref result = Ref::steal(PyObject_Call(callable.get(), args.get(), nullptr));
        // A raising callable, or a stored None, which cannot be called, ends here; clearing the
        // error leaves no pending exception on this thread.
        if (!result) PyErr_Clear();
    });
}

void deliver_reply(const std::string& json) {
    call_slot(msg_resp_slot(), [&]() -> PyObject* {
        // The size is passed explicitly, so embedded NUL bytes are kept; text that is not valid
        // UTF-8 gives null and the reply is dropped.
        PyObject* text = PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
        if (text == nullptr) return nullptr;
        PyObject* args = PyTuple_New(1);
        if (args == nullptr) {
            Py_DECREF(text);
            return nullptr;
        }
        // SET_ITEM takes over `text`, so from here only the tuple needs releasing.
        PyTuple_SET_ITEM(args, 0, text);
        return args;
    });
}

void deliver_impedances(std::uint8_t chip, const std::array<float, data::kChannels>& impedances) {
    call_slot(imp_data_slot(), [&]() -> PyObject* {
        double values[data::kChannels];
        for (std::size_t i = 0; i < data::kChannels; ++i) values[i] = static_cast<double>(impedances[i]);
        PyObject* list = nullptr;
        try {
            list = float_list_to_py(values, data::kChannels);
        } catch (const ErrorAlreadySet&) {
            return nullptr;
        }
        PyObject* number = PyLong_FromLong(chip);
        if (number == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // The callable receives (chip, impedances), e.g. chip 1 and a list of kChannels floats.
        PyObject* args = PyTuple_New(2);
        if (args == nullptr) {
            Py_DECREF(number);
            Py_DECREF(list);
            return nullptr;
        }
        PyTuple_SET_ITEM(args, 0, number);
        PyTuple_SET_ITEM(args, 1, list);
        return args;
    });
}

PyObject* rows_to_py(const std::vector<std::vector<double>>& rows) {
    // Rows {{1.0, 2.0}, {3.0}} become [[1.0, 2.0], [3.0]]. The Ref owns the outer list, so if a
    // row's conversion throws, the list and the rows already placed are released with it.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_list_to_py(rows[i].data(), rows[i].size()));
    }
    return list.release();
}

// ---- the functions -----------------------------------------------------------------------------

void set_eeg_buffer_cfg(std::uint64_t eeg_buffer_len) { data::set_eeg_buffer_len(eeg_buffer_len); }
void set_imu_buffer_cfg(std::uint64_t imu_buffer_len) { data::set_imu_buffer_len(imu_buffer_len); }
void clear_eeg_buffer() { data::clear_eeg_buffer(); }
void clear_imu_buffer() { data::clear_imu_buffer(); }
void clear_imp_eeg_buffers() { data::clear_imp_eeg_buffers(); }

// How many rows come back and whether they leave the buffer is up to the data layer; this layer
// only converts them.
PyObject* get_eeg_buffer(std::uint64_t take, bool clean) { return rows_to_py(data::get_eeg_buffer(take, clean)); }
PyObject* get_imu_buffer(std::uint64_t take, bool clean) { return rows_to_py(data::get_imu_buffer(take, clean)); }

FloatList parse_eeg_data(BytesArg data, qn::proto::eeg_cap::EegSignalGain gain) {
    // The gain member's underlying number is passed as the decoder's gain argument, so the enum's
    // values must be those decode_eeg_frame expects.
    return FloatList{qn::dsp::decode_eeg_frame(data.data, static_cast<std::int32_t>(gain))};
}

// Any object is stored, None included; it is only found not to be callable when a delivery calls
// it.
void set_msg_resp_callback(Ref func) { store(msg_resp_slot(), std::move(func)); }
void set_eeg_data_callback(Ref func) { store(eeg_data_slot(), std::move(func)); }
void set_imu_data_callback(Ref func) { store(imu_data_slot(), std::move(func)); }
void set_imp_data_callback(Ref func) { store(imp_data_slot(), std::move(func)); }

// Name, no owning class, argument count and argument names, as the binding layer parses them.
QN_SIGNATURE(kEegBufferCfgSig, "set_eeg_buffer_cfg", nullptr, 1, "eeg_buffer_len");
QN_SIGNATURE(kImuBufferCfgSig, "set_imu_buffer_cfg", nullptr, 1, "imu_buffer_len");
QN_SIGNATURE(kGetEegSig, "get_eeg_buffer", nullptr, 2, "take", "clean");
QN_SIGNATURE(kGetImuSig, "get_imu_buffer", nullptr, 2, "take", "clean");
QN_SIGNATURE(kParseEegSig, "parse_eeg_data", nullptr, 2, "data", "gain");
QN_SIGNATURE(kMsgRespSig, "set_msg_resp_callback", nullptr, 1, "func");
QN_SIGNATURE(kEegDataSig, "set_eeg_data_callback", nullptr, 1, "func");
QN_SIGNATURE(kImuDataSig, "set_imu_data_callback", nullptr, 1, "func");
QN_SIGNATURE(kImpDataSig, "set_imp_data_callback", nullptr, 1, "func");

// Namespace-scope definitions, so the pointers the accessors return stay valid for the whole
// process.
PyMethodDef g_set_eeg_buffer_cfg =
    QN_FUNCTION_DEF("set_eeg_buffer_cfg", "(eeg_buffer_len)", set_eeg_buffer_cfg, kEegBufferCfgSig);
PyMethodDef g_set_imu_buffer_cfg =
    QN_FUNCTION_DEF("set_imu_buffer_cfg", "(imu_buffer_len)", set_imu_buffer_cfg, kImuBufferCfgSig);
PyMethodDef g_clear_eeg_buffer = QN_NOARGS_FUNCTION_DEF("clear_eeg_buffer", clear_eeg_buffer);
PyMethodDef g_clear_imu_buffer = QN_NOARGS_FUNCTION_DEF("clear_imu_buffer", clear_imu_buffer);
PyMethodDef g_clear_imp_eeg_buffers = QN_NOARGS_FUNCTION_DEF("clear_imp_eeg_buffers", clear_imp_eeg_buffers);
PyMethodDef g_get_eeg_buffer = QN_FUNCTION_DEF("get_eeg_buffer", "(take, clean)", get_eeg_buffer, kGetEegSig);
PyMethodDef g_get_imu_buffer = QN_FUNCTION_DEF("get_imu_buffer", "(take, clean)", get_imu_buffer, kGetImuSig);
PyMethodDef g_parse_eeg_data = QN_FUNCTION_DEF("parse_eeg_data", "(data, gain)", parse_eeg_data, kParseEegSig);
PyMethodDef g_set_msg_resp_callback =
    QN_FUNCTION_DEF("set_msg_resp_callback", "(func)", set_msg_resp_callback, kMsgRespSig);
PyMethodDef g_set_eeg_data_callback =
    QN_FUNCTION_DEF("set_eeg_data_callback", "(func)", set_eeg_data_callback, kEegDataSig);
PyMethodDef g_set_imu_data_callback =
    QN_FUNCTION_DEF("set_imu_data_callback", "(func)", set_imu_data_callback, kImuDataSig);
PyMethodDef g_set_imp_data_callback =
    QN_FUNCTION_DEF("set_imp_data_callback", "(func)", set_imp_data_callback, kImpDataSig);

}  // namespace

void connect_eeg_cap_data() {
    data::install_dispatch_handlers();
    // Only the reply and impedance slots are wired here; EEG and IMU callables are stored but not
    // passed to the data layer by this function.
    data::set_listeners(data::Listeners{
        [] { return occupied(msg_resp_slot()); },
        &deliver_reply,
        [] { return occupied(imp_data_slot()); },
        &deliver_impedances,
    });
}

// Storing an empty reference makes occupied report false; a delivery already past copy_out still
// holds its own reference and finishes its call.
void clear_imp_data_callback() { store(imp_data_slot(), Ref()); }

PyMethodDef* set_eeg_buffer_cfg_def() { return &g_set_eeg_buffer_cfg; }
PyMethodDef* set_imu_buffer_cfg_def() { return &g_set_imu_buffer_cfg; }
PyMethodDef* clear_eeg_buffer_def() { return &g_clear_eeg_buffer; }
PyMethodDef* clear_imu_buffer_def() { return &g_clear_imu_buffer; }
PyMethodDef* clear_imp_eeg_buffers_def() { return &g_clear_imp_eeg_buffers; }
PyMethodDef* get_eeg_buffer_def() { return &g_get_eeg_buffer; }
PyMethodDef* get_imu_buffer_def() { return &g_get_imu_buffer; }
PyMethodDef* parse_eeg_data_def() { return &g_parse_eeg_data; }
PyMethodDef* set_msg_resp_callback_def() { return &g_set_msg_resp_callback; }
PyMethodDef* set_eeg_data_callback_def() { return &g_set_eeg_data_callback; }
PyMethodDef* set_imu_data_callback_def() { return &g_set_imu_data_callback; }
PyMethodDef* set_imp_data_callback_def() { return &g_set_imp_data_callback; }

}  // namespace qn::py
