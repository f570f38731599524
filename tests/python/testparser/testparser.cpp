// A test-only extension with the parser classes of qn_device_sdk and a way to subscribe a
// MessageStream to a parser, which the shipped module never does. Import it only in a process
// that has not loaded qn_device_sdk.
#include "python/binding/entry_guard.hpp"
#include "python/binding/function.hpp"
#include "python/binding/logging_bridge.hpp"
#include "python/binding/module.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"

namespace qn::py::testparser {
namespace {

QN_SIGNATURE(kSubscribeSig, "subscribe", nullptr, 1, "parser");
Instance<MessageStreamClass> subscribe(SharedOf<MessageParserClass> parser) {
    return {std::make_shared<MessageStreamState>((*parser.ref).parser.subscribe())};
}

PyMethodDef g_defs[] = {
    QN_FUNCTION_DEF("subscribe", "(parser)", subscribe, kSubscribeSig),
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_qn_testparser", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qn::py::testparser

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qn_testparser() {
    using namespace qn::py;
    using namespace qn::py::testparser;
    return entry_guard([]() -> PyObject* {
        Ref module = Ref::steal(check(PyModule_Create2(&g_def, 1013)));
        install_logging_bridge();
        PyEnum<MsgTypeEnum>::add_to(module.get());
        PyClass<MessageParserClass>::add_to(module.get());
        PyClass<MessageStreamClass>::add_to(module.get());
        for (auto& def : g_defs) add_function(module.get(), &def);
        return module.release();
    });
}
