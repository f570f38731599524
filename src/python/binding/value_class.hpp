// Native records that travel as objects of a Python class.
//
// Declaring the pairing once,
//
//     QN_PY_VALUE_CLASS(qn::corvane::LedInfo, qn::py::hand::LedInfoClass);
//
// lets the record be an operation's result (a new object of the class, also inside lists and
// awaitable results) and an argument (the object's value copied out under a brief shared
// borrow; an object of another type is refused with the binding's TypeError).
#pragma once

#include <type_traits>

#include "python/binding/class_builder.hpp"

namespace qn::py {

template <typename Record>
struct value_class_of {
    using type = void;
};

template <typename T>
inline constexpr bool is_py_value_record_v = !std::is_void_v<typename value_class_of<T>::type>;

template <typename T>
struct ToPy<T, std::enable_if_t<is_py_value_record_v<T>>> {
    static PyObject* convert(T v) { return PyClass<typename value_class_of<T>::type>::create(std::move(v)); }
};

template <typename T>
struct FromPy<T, std::enable_if_t<is_py_value_record_v<T>>> {
    static T convert(PyObject* obj) { return PyClass<typename value_class_of<T>::type>::extract_copy(obj); }
};

}  // namespace qn::py

#define QN_PY_VALUE_CLASS(RECORD, CLASS)            \
    template <>                                     \
    struct qn::py::value_class_of<RECORD> {         \
        using type = CLASS;                         \
    }
