// The module entry point and the module body of `qn_device_sdk`.
#include <atomic>
#include <stdexcept>

#include "core/log.hpp"
#include "python/binding/entry_guard.hpp"
#include "python/binding/function.hpp"
#include "python/binding/logging_bridge.hpp"
#include "python/binding/module.hpp"
#include "python/modules.hpp"

namespace qn::py {
namespace {

constexpr std::string_view kLogTarget = "qn_device_sdk::python::py_mod";

// There is no methods table: init_module attaches every function, class and child module after the
// module is created.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "qn_device_sdk",
    "",  // __doc__ is the empty string
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first initialised the module; -1 until then.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// The module after its first successful initialisation; guarded by the interpreter lock.
PyObject* g_module = nullptr;

std::string get_bytes() {
    QN_INFO("data len: {}", 108);
    return "hello_python";
}

PyMethodDef g_get_bytes = QN_NOARGS_FUNCTION_DEF("get_bytes", get_bytes);

// Holds the name for PyModule_New, the body that fills the module (which may be null), and the
// line traced before it is built.
struct ChildModule {
    const char* name;
    void (*body)(PyObject*);
    const char* trace_line;
};

void init_module(PyObject* module) {
    install_logging_bridge();
    QN_INFO("qn_device_sdk version: {}", "0.1.0");

    register_top_classes(module);

    add_function(module, &g_get_bytes);
    register_top_functions(module);

    const ChildModule children[] = {
        {"ble", register_ble_module, "Registering child module BLE"},
        {"eeg_cap", register_eeg_cap_module, "Registering child module eeg_cap"},
        {"edu", register_edu_module, "Registering child module edu"},
        {"armband", nullptr, "Registering child module armband"},
        {"corvane", register_corvane_module, "Registering child module corvane"},
    };
    for (const auto& child : children) {
        QN_TRACE("{}", child.trace_line);
        Ref sub = Ref::steal(check(PyModule_New(child.name)));
        // A row with a null body, such as armband, still adds an empty module under its name.
        if (child.body != nullptr) child.body(sub.get());
        Ref name = Ref::steal(check(PyObject_GetAttrString(sub.get(), "__name__")));
        // `text` points into name's buffer, which lives until the end of the iteration, past
        // add_object.
        const char* text = PyUnicode_AsUTF8(name.get());
        if (text == nullptr) throw ErrorAlreadySet{};
        add_object(module, text, sub.get());
    }
}

}  // namespace
}  // namespace qn::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qn_device_sdk() {
    using namespace qn::py;
    return entry_guard([]() -> PyObject* {
        PyInterpreterState* interp = PyInterpreterState_Get();
        const std::int64_t id = PyInterpreterState_GetID(interp);
        if (id == -1) throw ErrorAlreadySet{};
        std::int64_t expected = -1;
        // As a worked case, a first import in interpreter 0 stores 0. A later import in
        // interpreter 0 fails the exchange with expected = 0 = id and passes. An import in
        // interpreter 3 sees expected = 0 ≠ 3 and raises ImportError.
        if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            throw PyError(PyExc_ImportError,
                          "qn_device_sdk does not support sub-interpreters: it is already loaded "
                          "in another interpreter of this process");
        }
        // A repeat init in the owning interpreter returns the same module with a new reference, so
        // init_module and the child registrations run only once.
        if (g_module != nullptr) return Py_NewRef(g_module);
        Ref module = Ref::steal(check(PyModule_Create2(&g_module_def, 1013)));
        init_module(module.get());
        // g_module keeps its own reference, and release passes the Ref's reference to the caller.
        // If init_module throws, g_module stays null and the next import retries.
        g_module = Py_NewRef(module.get());
        return module.release();
    });
}
