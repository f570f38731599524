// A test-only extension with the TCP client classes of qn_device_sdk and two hooks the shipped
// module lacks: a MessageStream on a parser (to see what the TCP link fed it) and a way to put
// chunks on a client's data channel directly (to make readers fall behind on purpose). Import it
// only in a process that has not loaded qn_device_sdk.
#include "python/binding/entry_guard.hpp"
#include "python/binding/function.hpp"
#include "python/binding/logging_bridge.hpp"
#include "python/binding/module.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_tcp_client.hpp"

namespace qn::py::testtcp {
namespace {

QN_SIGNATURE(kSubscribeSig, "subscribe", nullptr, 1, "parser");
Instance<MessageStreamClass> subscribe(SharedOf<MessageParserClass> parser) {
    return {std::make_shared<MessageStreamState>((*parser.ref).parser.subscribe())};
}

// Publishes `count` copies of `chunk` on the client's data channel at once, holding the
// interpreter lock throughout; returns how many found a receiver.
QN_SIGNATURE(kInjectSig, "inject", nullptr, 3, "client", "chunk", "count");
std::uint32_t inject(SharedOf<PyTcpClientClass> client, BytesArg chunk, std::uint32_t count) {
    auto sender = (*client.ref)->client.data_sender();
    if (!sender) return 0;
    std::uint32_t delivered = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto r = sender->send(qn::utils::TcpChunk(chunk.data.begin(), chunk.data.end()));
        if (r.index() == 0) ++delivered;
    }
    return delivered;
}

PyMethodDef g_defs[] = {
    QN_FUNCTION_DEF("subscribe", "(parser)", subscribe, kSubscribeSig),
    QN_FUNCTION_DEF("inject", "(client, chunk, count)", inject, kInjectSig),
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_qn_testtcp", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qn::py::testtcp

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qn_testtcp() {
    using namespace qn::py;
    using namespace qn::py::testtcp;
    return entry_guard([]() -> PyObject* {
        Ref module = Ref::steal(check(PyModule_Create2(&g_def, 1013)));
        install_logging_bridge();
        PyEnum<MsgTypeEnum>::add_to(module.get());
        PyClass<MessageParserClass>::add_to(module.get());
        PyClass<MessageStreamClass>::add_to(module.get());
        PyClass<PyTcpClientClass>::add_to(module.get());
        PyClass<PyTcpStreamClass>::add_to(module.get());
        for (auto& def : g_defs) add_function(module.get(), &def);
        return module.release();
    });
}
