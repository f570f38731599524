// How errors travel through the binding layer.
//
// Workers throw one of two C++ exceptions to leave with a Python error:
//  - ErrorAlreadySet: a Python error is already set on this thread (a failed C API call);
//  - PyError: a Python exception type plus a message, made into an exception object only when
//    it reaches Python.
// Any other C++ exception is a native fault and becomes PanicException (plain calls) or
// FuturePanicError (inside an awaitable's body).
#pragma once

#include "python/binding/python.hpp"

#include <string>

namespace qn::py {

struct ErrorAlreadySet {};

class PyError {
public:
    PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    PyObject* type() const { return type_; }
    const std::string& message() const { return message_; }
    // Sets this error as the current Python exception.
    void restore() const;

private:
    PyObject* type_;  // a static exception type (PyExc_*) or one of ours; never released
    std::string message_;
};

inline PyError type_error(std::string message) { return PyError(PyExc_TypeError, std::move(message)); }
inline PyError runtime_error(std::string message) { return PyError(PyExc_RuntimeError, std::move(message)); }
inline PyError value_error(std::string message) { return PyError(PyExc_ValueError, std::move(message)); }
inline PyError overflow_error() {
    return PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// Throws ErrorAlreadySet when `obj` is null (a C API call failed), else returns it.
inline PyObject* check(PyObject* obj) {
    if (obj == nullptr) throw ErrorAlreadySet{};
    return obj;
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

// The current Python exception, or SystemError "attempted to fetch exception but none was set"
// when the interpreter reported a failure without one.
void ensure_error_set();

// PanicException: a direct subclass of BaseException, for native faults in plain calls.
PyObject* panic_exception_type();
// FuturePanicError: a subclass of Exception, for native faults inside awaitable bodies.
PyObject* future_panic_error_type();

// Sets PanicException with `message` (after writing the fault to standard error).
void raise_panic(const char* message) noexcept;

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_name_of(PyObject* obj);

// "'{}' object cannot be converted to '{}'" for `obj` and `target`.
PyError cannot_convert(PyObject* obj, const char* target);

// Wraps a failed argument conversion: an exact TypeError becomes "argument '{name}': {msg}"
// with the original __cause__ kept; any other error passes unchanged. Acts on the error set on
// this thread.
void wrap_argument_error(const char* name);

}  // namespace qn::py
