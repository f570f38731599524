/*
 * Turns binding-layer failures into Python exceptions. It sets the current exception from a
 * PyError, makes sure some error is set, and creates the two module exception types on first
 * request and keeps them for the process. Native faults go to standard error before PanicException
 * is raised. A plain TypeError from an argument conversion is rewritten to name the argument, and
 * its cause is kept.
 */
#include "python/binding/errors.hpp"

#include <cstdio>

#include "python/binding/ref.hpp"

namespace qn::py {

void PyError::restore() const {
    PyErr_SetString(type_, message_.c_str());
}

void ensure_error_set() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

namespace {
PyObject* make_exception_type(const char* name, PyObject* base) {
    // A null dictionary gives the new type no extra attributes. The dotted name sets the type's
    // module and qualified name.
    PyObject* type = PyErr_NewException(name, base, nullptr);
    if (type == nullptr) {
        // Creating an exception type fails only when the interpreter is out of memory.
        PyErr_Print();
        std::fputs("qn_device_sdk: cannot create exception type\n", stderr);
        std::abort();
    }
    return type;  // kept for the life of the process
}
}  // namespace

PyObject* panic_exception_type() {
    // The function-local static creates the type on the first call only, so later calls return the
    // same object.
    static PyObject* type = make_exception_type("qn_device_sdk.PanicException", PyExc_BaseException);
    return type;
}

PyObject* future_panic_error_type() {
    static PyObject* type = make_exception_type("qn_device_sdk.FuturePanicError", PyExc_Exception);
    return type;
}

void raise_panic(const char* message) noexcept {
    // The fault is written and flushed before the exception is set, so the text reaches standard
    // error even if the exception is later swallowed.
    std::fprintf(stderr, "qn_device_sdk: native code faulted: %s\n", message);
    std::fflush(stderr);
    PyObject* type = panic_exception_type();
    PyErr_SetString(type, message);
}

std::string type_name_of(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref qualname = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Clears whatever error the attribute lookup or UTF-8 conversion left behind.
    PyErr_Clear();
    return "<failed to extract type name>";
}

PyError cannot_convert(PyObject* obj, const char* target) {
    // For example, a dict converted to 'float' gives "'dict' object cannot be converted to
    // 'float'".
    return type_error("'" + type_name_of(obj) + "' object cannot be converted to '" + target + "'");
}

void wrap_argument_error(const char* name) {
    ensure_error_set();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // This is an identity test, so subclasses of TypeError pass through unchanged.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return;
    }
    // Normalisation makes `value` an exception instance, so its text and its cause can be read.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
    Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
    std::string message = "argument '" + std::string(name) + "': ";
    if (text) {
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        if (utf8) message += utf8;
    }
    // If PyObject_Str or the UTF-8 conversion failed, the message keeps only the prefix, for
    // example "argument 'vid': ".
    PyErr_Clear();
    Ref cause = Ref::steal(value ? PyException_GetCause(value) : nullptr);
    Ref new_value = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
    if (!new_value) return;  // the interpreter's error stands
    // PyException_SetCause steals its reference, so ownership is released from `cause` here.
    if (cause) PyException_SetCause(new_value.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, new_value.get());
}

}  // namespace qn::py
