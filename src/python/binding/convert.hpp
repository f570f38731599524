// Conversion of arguments from Python and of results to Python.
//
// FromPy<T>::convert(obj) converts one argument (throws ErrorAlreadySet or PyError); ToPy<T>
// converts one result into a new reference. convert_arg adds the "argument '{}': " wrapping.
#pragma once

#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace qn::py {

// A `bytes` argument viewed in place; valid for the duration of the call.
struct BytesArg {
    std::span<const std::uint8_t> data;
};

// Any Python object, kept with a new reference (callbacks).
using AnyObject = Ref;

template <typename T, typename Enable = void>
struct FromPy;

template <typename T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) <= 4)>> {
    static T convert(PyObject* obj) {
        long value = PyLong_AsLong(obj);
        if (value == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        if (value < static_cast<long>(std::numeric_limits<T>::min()) ||
            value > static_cast<long>(std::numeric_limits<T>::max())) {
            throw overflow_error();
        }
        return static_cast<T>(value);
    }
};

template <>
struct FromPy<std::uint64_t> {
    static std::uint64_t convert(PyObject* obj) {
        Ref index = Ref::steal(check(PyNumber_Index(obj)));
        unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
        return value;
    }
};

template <>
struct FromPy<std::int64_t> {
    static std::int64_t convert(PyObject* obj) {
        long long value = PyLong_AsLongLong(obj);
        if (value == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        return value;
    }
};

template <>
struct FromPy<double> {
    static double convert(PyObject* obj) {
        double value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
        return value;
    }
};

template <>
struct FromPy<float> {
    static float convert(PyObject* obj) { return static_cast<float>(FromPy<double>::convert(obj)); }
};

template <>
struct FromPy<bool> {
    static bool convert(PyObject* obj);
};

template <>
struct FromPy<std::string> {
    static std::string convert(PyObject* obj);
};

template <>
struct FromPy<BytesArg> {
    static BytesArg convert(PyObject* obj);
};

template <>
struct FromPy<Ref> {
    static Ref convert(PyObject* obj) { return Ref::borrow(obj); }
};

// Lists: any sequence but str; items taken by iteration.
void check_list_argument(PyObject* obj);
// The sequence's length as a capacity hint: 0 when it cannot be read, and never more than a
// bound, because a `__len__` (of a list subclass, say) may claim any size while iteration then
// yields few items; reserving what it claims would fail or take memory for nothing.
Py_ssize_t length_hint(PyObject* obj);

template <typename T>
struct FromPy<std::vector<T>> {
    static std::vector<T> convert(PyObject* obj) {
        check_list_argument(obj);
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(length_hint(obj)));
        Ref iter = Ref::steal(check(PyObject_GetIter(obj)));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref item = Ref::steal(raw);
            out.push_back(FromPy<T>::convert(item.get()));
        }
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return out;
    }
};

template <typename T>
struct FromPy<std::optional<T>> {
    static std::optional<T> convert(PyObject* obj) {
        if (obj == nullptr || obj == Py_None) return std::nullopt;
        return FromPy<T>::convert(obj);
    }
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Converts one argument slot; a failure is wrapped with the parameter name.
template <typename T>
T convert_arg(PyObject* slot, const char* name) {
    if constexpr (is_optional<T>::value) {
        if (slot == nullptr) return std::nullopt;
    }
    try {
        return FromPy<T>::convert(slot);
    } catch (const ErrorAlreadySet&) {
        wrap_argument_error(name);
        throw;
    } catch (const PyError& error) {
        error.restore();
        wrap_argument_error(name);
        throw ErrorAlreadySet{};
    }
}

// ---- results ---------------------------------------------------------------------------------

template <typename T, typename Enable = void>
struct ToPy;

template <>
struct ToPy<bool> {
    static PyObject* convert(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};

template <typename T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static PyObject* convert(T v) {
        if constexpr (std::is_signed_v<T>) return check(PyLong_FromLongLong(v));
        else return check(PyLong_FromUnsignedLongLong(v));
    }
};

template <typename T>
struct ToPy<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static PyObject* convert(T v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};

template <>
struct ToPy<std::string> {
    static PyObject* convert(const std::string& v) {
        return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    }
};

template <>
struct ToPy<Ref> {
    static PyObject* convert(Ref v) {
        if (!v) return Py_NewRef(Py_None);
        return v.release();
    }
};

// A new reference built by the operation itself is returned as it is.
template <>
struct ToPy<PyObject*> {
    static PyObject* convert(PyObject* v) { return v; }
};

// Text handed to Python as `bytes` (JSON documents, received data).
struct BytesResult {
    std::string data;
};
template <>
struct ToPy<BytesResult> {
    static PyObject* convert(const BytesResult& v) {
        return check(PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size())));
    }
};

// Byte sequences become `bytes`.
template <>
struct ToPy<std::vector<std::uint8_t>> {
    static PyObject* convert(const std::vector<std::uint8_t>& v) {
        return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                               static_cast<Py_ssize_t>(v.size())));
    }
};

template <typename T>
struct ToPy<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static PyObject* convert(const std::vector<T>& v) {
        Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ToPy<T>::convert(v[i]));
        }
        return list.release();
    }
};

template <typename... Ts>
struct ToPy<std::tuple<Ts...>> {
    static PyObject* convert(const std::tuple<Ts...>& v) {
        Ref tuple = Ref::steal(check(PyTuple_New(sizeof...(Ts))));
        fill(tuple.get(), v, std::index_sequence_for<Ts...>{});
        return tuple.release();
    }
    template <std::size_t... I>
    static void fill(PyObject* tuple, const std::tuple<Ts...>& v, std::index_sequence<I...>) {
        (PyTuple_SET_ITEM(tuple, I, ToPy<std::decay_t<Ts>>::convert(std::get<I>(v))), ...);
    }
};

template <typename T>
struct ToPy<std::optional<T>> {
    static PyObject* convert(const std::optional<T>& v) {
        if (!v) return Py_NewRef(Py_None);
        return ToPy<T>::convert(*v);
    }
};

template <typename T>
PyObject* to_py(T&& value) {
    return ToPy<std::decay_t<T>>::convert(std::forward<T>(value));
}

}  // namespace qn::py
