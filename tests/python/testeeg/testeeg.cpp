// A test-only extension with the parser classes, the eeg_cap buffer and callback functions and
// the cap's enumerations, plus what no shipped function exposes: the request builders, the message
// id counter, the data side of starting a lead-off check and a lead-off sender that hands its
// requests to a Python callable. It has process-wide state of its own and embeds the protobuf
// schemas: import it only in a process that has not loaded qn_device_sdk.
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "eeg_cap/data.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "python/binding/entry_guard.hpp"
#include "python/binding/function.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/logging_bridge.hpp"
#include "python/binding/module.hpp"
#include "python/eeg_cap/py_eeg_cap_enums.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"

namespace qn::py::testeeg {
namespace {

namespace b = qn::proto::eeg_cap;
namespace data = qn::eeg_cap::data;
using Framed = std::tuple<std::uint32_t, std::vector<std::uint8_t>>;

Framed framed(b::Request r) { return {r.msg_id, std::move(r.frame)}; }

Framed encode_app_to_mcu(BytesArg payload) {
    b::eeg_pb::AppMain m;
    if (!m.ParseFromArray(payload.data.data(), static_cast<int>(payload.data.size()))) {
        throw value_error("not an AppMain");
    }
    return framed(b::encode_app_to_mcu(std::move(m)));
}

Framed encode_app_to_ble(BytesArg payload) {
    b::eeg_pb::AppBle m;
    if (!m.ParseFromArray(payload.data.data(), static_cast<int>(payload.data.size()))) {
        throw value_error("not an AppBle");
    }
    return framed(b::encode_app_to_ble(std::move(m)));
}

Framed encode_leadoff_start(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
    return framed(b::encode_leadoff_start(chip, freq, current));
}

void set_next_msg_id(std::uint32_t id) { b::detail::msg_id_counter().store(id); }

void start_leadoff(bool loop_check, qn::proto::eeg_cap::LeadOffFreq freq, qn::proto::eeg_cap::LeadOffCurrent current) {
    data::reset_leadoff(loop_check, static_cast<std::uint8_t>(freq), static_cast<std::uint8_t>(current));
}

std::uint8_t leadoff_chip() { return data::leadoff_state().chip; }

// The Python callable behind the test sender. It is called on the dispatch task's thread under
// the interpreter lock; an exception it raises is printed so that the test sees it.
struct SenderTarget {
    std::mutex mutex;
    Ref callable;
};
SenderTarget& sender_target() {
    static auto* t = new SenderTarget();
    return *t;
}

void install_sender(Ref func) {
    {
        std::lock_guard<std::mutex> guard(sender_target().mutex);
        std::swap(sender_target().callable, func);
    }
    data::set_leadoff_sender(std::make_shared<const data::LeadoffSender>(
        [](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
            with_interpreter_lock([&] {
                Ref callable;
                {
                    std::lock_guard<std::mutex> guard(sender_target().mutex);
                    callable = sender_target().callable;
                }
                if (!callable) return;
                Ref result = Ref::steal(PyObject_CallFunction(callable.get(), "iii", chip, freq, current));
                if (!result) PyErr_Print();
            });
        }));
}

QN_SIGNATURE(kMcuSig, "encode_app_to_mcu", nullptr, 1, "payload");
QN_SIGNATURE(kBleSig, "encode_app_to_ble", nullptr, 1, "payload");
QN_SIGNATURE(kLeadoffSig, "encode_leadoff_start", nullptr, 3, "chip", "freq", "current");
QN_SIGNATURE(kNextIdSig, "set_next_msg_id", nullptr, 1, "id");
QN_SIGNATURE(kStartSig, "start_leadoff", nullptr, 3, "loop_check", "freq", "current");
QN_SIGNATURE(kSenderSig, "install_sender", nullptr, 1, "func");

PyMethodDef g_defs[] = {
    QN_FUNCTION_DEF("encode_app_to_mcu", "(payload)", encode_app_to_mcu, kMcuSig),
    QN_FUNCTION_DEF("encode_app_to_ble", "(payload)", encode_app_to_ble, kBleSig),
    QN_FUNCTION_DEF("encode_leadoff_start", "(chip, freq, current)", encode_leadoff_start, kLeadoffSig),
    QN_FUNCTION_DEF("set_next_msg_id", "(id)", set_next_msg_id, kNextIdSig),
    QN_FUNCTION_DEF("start_leadoff", "(loop_check, freq, current)", start_leadoff, kStartSig),
    QN_FUNCTION_DEF("install_sender", "(func)", install_sender, kSenderSig),
    QN_NOARGS_FUNCTION_DEF("leadoff_chip", leadoff_chip),
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_qn_testeeg", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qn::py::testeeg

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qn_testeeg() {
    using namespace qn::py;
    using namespace qn::py::testeeg;
    return entry_guard([]() -> PyObject* {
        Ref module = Ref::steal(check(PyModule_Create2(&g_def, 1013)));
        install_logging_bridge();
        connect_eeg_cap_data();
        PyEnum<MsgTypeEnum>::add_to(module.get());
        PyClass<MessageParserClass>::add_to(module.get());
        PyClass<MessageStreamClass>::add_to(module.get());
        PyEnum<EegSignalGainEnum>::add_to(module.get());
        PyEnum<LeadOffFreqEnum>::add_to(module.get());
        PyEnum<LeadOffCurrentEnum>::add_to(module.get());
        for (PyMethodDef* def : {set_eeg_buffer_cfg_def(), clear_eeg_buffer_def(), clear_imp_eeg_buffers_def(),
                                 get_eeg_buffer_def(), set_imp_data_callback_def(), set_msg_resp_callback_def()}) {
            add_function(module.get(), def);
        }
        for (auto& def : g_defs) add_function(module.get(), &def);
        return module.release();
    });
}
