/*
 * Builds a Python heap type from one class's collected items and turns failures during its
 * completion into chained errors. build_type assembles a slot list, creates the type, publishes it
 * through `out`, and then creates each class attribute in declaration order. raise_with_cause
 * takes the pending error and sets a RuntimeError carrying the message, with that error as its
 * `__cause__`.
 */
#include "python/binding/class_builder.hpp"

#include <cstring>

namespace qn::py {

void raise_with_cause(const std::string& message) {
    ensure_error_set();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising turns `value` into an exception instance so it can serve as a cause. Fetch hands
    // back the traceback separately, so it is reattached here.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref cause = Ref::steal(value);
    // If creating the RuntimeError itself fails, that new error stays set and `cause` is released
    // when the Ref goes out of scope.
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
    if (!error) return;
    // PyException_SetCause steals its argument, so ownership is handed over with release().
    if (cause) PyException_SetCause(error.get(), cause.release());
    PyErr_SetObject(PyExc_RuntimeError, error.get());
}

void build_type(const char* class_name, const char* text_signature, int basicsize,
                destructor dealloc, ClassItems& items, PyTypeObject** out) {
    // Names and docstrings must outlive the type; they are built once per class.
    auto* type_name = new std::string(std::string("builtins.") + class_name);
    std::string* doc = nullptr;
    if (text_signature != nullptr) {
        doc = new std::string(std::string(class_name) + text_signature + "\n--\n\n");
        // Any embedded nul would silently cut the C-string docstring short, so it is rejected
        // here.
        if (std::strlen(doc->c_str()) != doc->size()) throw value_error("class doc cannot contain nul bytes");
    }

    std::vector<PyType_Slot> slots;
    if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(items.constructor ? items.constructor : &no_constructor)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (!items.methods.empty()) {
        // Python reads these tables up to an all-null sentinel. The tables live in `items`, which
        // outlives the type, so their data() pointers stay valid.
        items.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, items.methods.data()});
    }
    if (!items.getsets.empty()) {
        items.getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, items.getsets.data()});
    }
    // Class-specific slots are appended after the defaults.
    for (const auto& slot : items.slots) slots.push_back(slot);
    slots.push_back({0, nullptr});

    // Only the default flags are set and there is no BASETYPE flag, so the type cannot be
    // subclassed.
    PyType_Spec layout{type_name->c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&layout)));
    *out = type;

    for (const auto& [name, factory] : items.members) {
        PyObject* member = nullptr;
        try {
            member = factory();
        } catch (const ErrorAlreadySet&) {
        } catch (const PyError& e) {
            // The error is restored into the interpreter so raise_with_cause can chain it below.
            e.restore();
        }
        if (member == nullptr) {
            raise_with_cause(std::string("An error occurred while initializing `") + class_name + "." + name + "`");
            *out = nullptr;
            Py_DECREF(type);
            throw ErrorAlreadySet{};
        }
        int status = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, member);
        Py_DECREF(member);
        if (status < 0) {
            raise_with_cause(std::string("An error occurred while initializing `") + class_name + ".__dict__`");
            *out = nullptr;
            Py_DECREF(type);
            throw ErrorAlreadySet{};
        }
    }
    // The type is kept for the life of the process.
}

}  // namespace qn::py
