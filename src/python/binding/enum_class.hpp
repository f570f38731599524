// One template for every enumeration class of the system.
//
// An enumeration is declared by a small definition over its native enum:
//
//   struct MsgTypeEnum {
//       using Native = qn::proto::MsgType;          // enum class with 8- or 16-bit underlying type
//       static constexpr const char* kName = "MsgType";
//       static constexpr bool kHasConstructor = true;
//       static constexpr auto kMembers = qn::proto::kMsgTypeMembers;  // {name, value} in order
//   };
//   QN_PY_ENUM(MsgTypeEnum);
//
// Instances hold the native value. Members are class attributes created once; the constructor
// accepts exactly a member's value; == and != compare with members of the same class and with
// integers of the value width; nothing else (no hash, ordering, index or truth test).
#pragma once

#include "python/binding/class_builder.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace qn::py {

template <typename Def>
struct EnumClass {
    using Value = typename Def::Native;
    using Raw = std::underlying_type_t<Value>;
    static_assert(sizeof(Raw) == 1 || sizeof(Raw) == 2, "enumerations hold 8- or 16-bit values");

    static constexpr const char* kName = Def::kName;
    static constexpr const char* kTextSignature = Def::kHasConstructor ? "(value)" : nullptr;

    static Raw raw(Value v) { return static_cast<Raw>(v); }

    static const char* member_name(Value v) {
        for (const auto& m : Def::kMembers) {
            if (static_cast<Raw>(m.value) == raw(v)) return std::string_view(m.name).data();
        }
        return "<unknown>";  // no object can hold a value that is no member's
    }

    static Value construct(std::int32_t value) {
        for (const auto& m : Def::kMembers) {
            if (static_cast<std::int32_t>(static_cast<Raw>(m.value)) == value) return static_cast<Value>(m.value);
        }
        throw value_error(fmt::format("{} is not a valid {}", value, Def::kName));
    }

    static inline constexpr const char* kNewParams[] = {"value"};
    static inline constexpr CallSignature kNewSig{"__new__", Def::kName, kNewParams, 1, 1};

    static PyObject* repr(PyObject* self) {
        return entry_guard([&]() -> PyObject* {
            auto v = PyClass<EnumClass>::borrow(self);
            std::string text = std::string(Def::kName) + "." + member_name(*v);
            return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        });
    }

    static PyObject* to_int(PyObject* self) {
        return entry_guard([&]() -> PyObject* {
            auto v = PyClass<EnumClass>::borrow(self);
            return check(PyLong_FromLong(raw(*v)));
        });
    }

    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return entry_guard([&]() -> PyObject* {
            Raw mine{};
            {
                if (!PyClass<EnumClass>::is_instance(self)) Py_RETURN_NOTIMPLEMENTED;
                auto& flag = reinterpret_cast<Object<Value>*>(self)->borrow_flag;
                if (!BorrowFlag::try_shared(flag)) Py_RETURN_NOTIMPLEMENTED;
                mine = raw(reinterpret_cast<Object<Value>*>(self)->value);
                BorrowFlag::release_shared(flag);
            }
            if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
            Raw theirs{};
            if (PyClass<EnumClass>::is_instance(other)) {
                theirs = raw(PyClass<EnumClass>::extract_copy(other));
            } else {
                long value = PyLong_AsLong(other);
                if (value == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    Py_RETURN_NOTIMPLEMENTED;
                }
                if (value < 0 || value > static_cast<long>(std::numeric_limits<Raw>::max())) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                theirs = static_cast<Raw>(value);
            }
            if (op == Py_EQ) return Py_NewRef(mine == theirs ? Py_True : Py_False);
            if (op == Py_NE) return Py_NewRef(mine != theirs ? Py_True : Py_False);
            Py_RETURN_NOTIMPLEMENTED;
        });
    }

    static void describe(ClassBuilder<EnumClass>& b) {
        for (const auto& m : Def::kMembers) {
            const Value v = static_cast<Value>(m.value);
            b.member(std::string_view(m.name).data(), [v]() -> PyObject* { return PyClass<EnumClass>::create(v); });
        }
        if constexpr (Def::kHasConstructor) {
            b.template constructor<&construct, kNewSig>();
            b.getter("int_value", [](const Value& v) { return static_cast<long>(raw(v)); });
        }
        b.slot(Py_tp_repr, reinterpret_cast<void*>(&repr));
        b.slot(Py_nb_int, reinterpret_cast<void*>(&to_int));
        b.slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcompare));
    }
};

// Maps a native enum to its definition, so results and arguments of that type convert.
template <typename Native>
struct enum_def_of {
    using type = void;
};

template <typename T>
inline constexpr bool is_py_enum_v = std::is_enum_v<T> && !std::is_void_v<typename enum_def_of<T>::type>;

template <typename T>
struct ToPy<T, std::enable_if_t<is_py_enum_v<T>>> {
    static PyObject* convert(T v) { return PyClass<EnumClass<typename enum_def_of<T>::type>>::create(v); }
};

template <typename T>
struct FromPy<T, std::enable_if_t<is_py_enum_v<T>>> {
    static T convert(PyObject* obj) { return PyClass<EnumClass<typename enum_def_of<T>::type>>::extract_copy(obj); }
};

template <typename Def>
using PyEnum = PyClass<EnumClass<Def>>;

}  // namespace qn::py

#define QN_PY_ENUM(DEF)                                  \
    template <>                                          \
    struct qn::py::enum_def_of<typename DEF::Native> {  \
        using type = DEF;                                \
    }
