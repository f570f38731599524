// Module functions: a native function with typed parameters becomes a vector-call built-in
// function with the fixed signature, argument texts and conversions of the binding layer.
//
//   QN_SIGNATURE(kUsbSig, "available_usb_ports", nullptr, 2, "vid", "pid");
//   static PyMethodDef def = QN_FUNCTION_DEF("available_usb_ports", "(vid, pid)", usb_impl, kUsbSig);
#pragma once

#include "core/error.hpp"
#include "python/binding/arguments.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/entry_guard.hpp"

#include <iterator>
#include <tuple>
#include <type_traits>

namespace qn::py {

template <typename F>
struct fn_traits;
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// A Result<T> of an operation: the value, or RuntimeError with the error's text.
template <typename T>
struct ToPy<Result<T>> {
    static PyObject* convert(Result<T> r) {
        if (!r.ok()) throw runtime_error(r.error().message());
        return ToPy<T>::convert(std::move(r).value());
    }
};
template <>
struct ToPy<Result<void>> {
    static PyObject* convert(const Result<void>& r) {
        if (!r.ok()) throw runtime_error(r.error().message());
        return Py_NewRef(Py_None);
    }
};

namespace detail {

// Converts the slots in parameter order (braced initialisation evaluates left to right), then
// calls `call` with the converted values.
template <typename Args, typename Call, std::size_t... I>
PyObject* convert_and_call(PyObject** slots, const char* const* names, Call&& call,
                           std::index_sequence<I...>) {
    Args converted{convert_arg<std::tuple_element_t<I, Args>>(slots[I], names[I])...};
    using R = decltype(std::apply(call, std::move(converted)));
    if constexpr (std::is_void_v<R>) {
        std::apply(call, std::move(converted));
        return Py_NewRef(Py_None);
    } else {
        return to_py(std::apply(call, std::move(converted)));
    }
}

}  // namespace detail

template <auto Fn, const CallSignature& Sig>
PyObject* fastcall_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return entry_guard([&]() -> PyObject* {
        using T = fn_traits<decltype(Fn)>;
        static_assert(T::arity > 0, "functions without parameters use noargs_function");
        PyObject* slots[T::arity];
        extract_arguments(Sig, args, nargs, kwnames, slots);
        return detail::convert_and_call<typename T::args>(
            slots, Sig.params, [](auto&&... a) -> decltype(auto) { return Fn(std::forward<decltype(a)>(a)...); },
            std::make_index_sequence<T::arity>{});
    });
}

template <auto Fn>
PyObject* noargs_function(PyObject* /*module*/, PyObject* /*unused*/) {
    return entry_guard([&]() -> PyObject* {
        if constexpr (std::is_void_v<decltype(Fn())>) {
            Fn();
            return Py_NewRef(Py_None);
        } else {
            return to_py(Fn());
        }
    });
}

template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace qn::py

#define QN_SIGNATURE(VAR, FUNC, CLS, REQUIRED, ...)                                     \
    inline constexpr const char* VAR##_params[] = {__VA_ARGS__};                        \
    inline constexpr ::qn::py::CallSignature VAR {                                      \
        FUNC, CLS, VAR##_params, std::size(VAR##_params), REQUIRED                      \
    }

// The docstring carries only the text signature, so __doc__ is None.
#define QN_FUNCTION_DEF(NAME, TEXTSIG, FN, SIG)                                          \
    PyMethodDef {                                                                       \
        NAME, ::qn::py::as_cfunction(&::qn::py::fastcall_function<FN, SIG>),            \
            METH_FASTCALL | METH_KEYWORDS, NAME TEXTSIG "\n--\n\n"                      \
    }

#define QN_NOARGS_FUNCTION_DEF(NAME, FN)                                                 \
    PyMethodDef {                                                                       \
        NAME, ::qn::py::as_cfunction(&::qn::py::noargs_function<FN>), METH_NOARGS,      \
            NAME "()\n--\n\n"                                                           \
    }
