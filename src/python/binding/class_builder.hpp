// One type builder for every class of the system, driven by a class descriptor.
//
// A class is described by a traits struct:
//
//   struct LowPassFilterClass {
//       using Value = qn::dsp::LowPassFilter;
//       static constexpr const char* kName = "LowPassFilter";
//       static constexpr const char* kTextSignature = "(fs, fl)";   // nullptr: no constructor
//       static void describe(ClassBuilder<LowPassFilterClass>& b);  // items, in order
//   };
//
// PyClass<C> then provides type_object(), add_to(module), create(value), borrow(obj),
// borrow_mut(obj) and extract_copy(obj). Types are named "builtins.<Class>", cannot be
// subclassed, have no instance dict or weak-reference slot, and are built once on first use.
#pragma once

#include "python/binding/arguments.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/entry_guard.hpp"
#include "python/binding/function.hpp"
#include "python/binding/module.hpp"
#include "python/binding/object.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qn::py {

template <typename C>
class PyClass;

// What one class contributes to its type: collected once, then kept for the life of the process.
struct ClassItems {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
    // Class attributes created when the type is completed (enumeration members).
    std::vector<std::pair<const char*, std::function<PyObject*()>>> members;
    // Getter bodies referenced by the getset closures.
    std::vector<std::unique_ptr<std::function<PyObject*(PyObject*)>>> getters;
    newfunc constructor = nullptr;
};

// Creates and completes a type from a name, docstring, layout and items. Throws ErrorAlreadySet.
// `*out` is set as soon as the type exists, before its members are built, so that member
// factories can create instances of the type being completed.
void build_type(const char* class_name, const char* text_signature, int basicsize,
                destructor dealloc, ClassItems& items, PyTypeObject** out);

// Turns the error set on this thread into RuntimeError(`message`) whose cause is that error.
void raise_with_cause(const std::string& message);

template <typename C>
class ClassBuilder {
public:
    using Value = typename C::Value;

    explicit ClassBuilder(ClassItems& items) : items_(items) {}

    // __new__: Fn(args...) -> Value (or Result<Value>).
    template <auto Fn, const CallSignature& Sig>
    void constructor() {
        items_.constructor = &constructor_trampoline<Fn, Sig>;
    }

    // An instance method: Fn(const Value& | Value&, args...) -> R. A const reference takes a
    // shared borrow of self, a mutable reference an exclusive one.
    template <auto Fn, const CallSignature& Sig>
    void method(const char* doc) {
        using T = fn_traits<decltype(Fn)>;
        if constexpr (T::arity == 1) {
            items_.methods.push_back(PyMethodDef{Sig.function, as_cfunction(&noargs_method<Fn>), METH_NOARGS, doc});
        } else {
            items_.methods.push_back(
                PyMethodDef{Sig.function, as_cfunction(&fastcall_method<Fn, Sig>), METH_FASTCALL | METH_KEYWORDS, doc});
        }
    }

    // A read-only attribute computed from the value (field getter or getter method).
    template <typename F>
    void getter(const char* name, F f, const char* doc = nullptr) {
        auto body = std::make_unique<std::function<PyObject*(PyObject*)>>([f](PyObject* self) -> PyObject* {
            auto value = PyClass<C>::borrow(self);
            return to_py(f(*value));
        });
        void* closure = body.get();
        items_.getters.push_back(std::move(body));
        items_.getsets.push_back(PyGetSetDef{name, &getter_trampoline, nullptr, doc, closure});
    }

    // A class attribute built when the type is completed.
    void member(const char* name, std::function<PyObject*()> factory) {
        items_.members.emplace_back(name, std::move(factory));
    }

    void slot(int id, void* fn) { items_.slots.push_back(PyType_Slot{id, fn}); }

private:
    template <auto Fn, const CallSignature& Sig>
    static PyObject* constructor_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return entry_guard([&]() -> PyObject* {
            using T = fn_traits<decltype(Fn)>;
            PyObject* slots[T::arity > 0 ? T::arity : 1];
            extract_arguments_tuple(Sig, args, kwargs, slots);
            auto make = [type](auto&&... a) -> PyObject* {
                return PyClass<C>::create_of_type(type, unwrap(Fn(std::forward<decltype(a)>(a)...)));
            };
            return detail::convert_and_call<typename T::args>(slots, Sig.params, make,
                                                              std::make_index_sequence<T::arity>{});
        });
    }

    template <typename V>
    static V unwrap(V v) { return v; }
    template <typename V>
    static V unwrap(Result<V> r) {
        if (!r.ok()) throw runtime_error(r.error().message());
        return std::move(r).value();
    }

    template <typename SelfRef>
    static constexpr bool exclusive_self = !std::is_const_v<std::remove_reference_t<SelfRef>>;

    template <auto Fn, const CallSignature& Sig>
    static PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
        return entry_guard([&]() -> PyObject* {
            return dispatch_method<Fn, Sig>(self, args, nargs, kwnames, Fn);
        });
    }

    template <auto Fn, const CallSignature& Sig, typename R, typename Self, typename... A>
    static PyObject* dispatch_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames, R (*)(Self, A...)) {
        constexpr std::size_t n = sizeof...(A);
        PyObject* slots[n > 0 ? n : 1];
        extract_arguments(Sig, args, nargs, kwnames, slots);
        using Args = std::tuple<std::decay_t<A>...>;
        if constexpr (exclusive_self<Self>) {
            auto borrowed = PyClass<C>::borrow_mut(self);
            auto call = [&](auto&&... a) -> decltype(auto) { return Fn(*borrowed, std::forward<decltype(a)>(a)...); };
            return detail::convert_and_call<Args>(slots, Sig.params, call, std::make_index_sequence<n>{});
        } else {
            auto borrowed = PyClass<C>::borrow(self);
            auto call = [&](auto&&... a) -> decltype(auto) { return Fn(*borrowed, std::forward<decltype(a)>(a)...); };
            return detail::convert_and_call<Args>(slots, Sig.params, call, std::make_index_sequence<n>{});
        }
    }

    template <auto Fn>
    static PyObject* noargs_method(PyObject* self, PyObject* /*unused*/) {
        return entry_guard([&]() -> PyObject* { return dispatch_noargs<Fn>(self, Fn); });
    }

    template <auto Fn, typename R, typename Self>
    static PyObject* dispatch_noargs(PyObject* self, R (*)(Self)) {
        auto run = [&](auto& value) -> PyObject* {
            if constexpr (std::is_void_v<R>) {
                Fn(value);
                return Py_NewRef(Py_None);
            } else {
                return to_py(Fn(value));
            }
        };
        if constexpr (exclusive_self<Self>) {
            auto borrowed = PyClass<C>::borrow_mut(self);
            return run(*borrowed);
        } else {
            auto borrowed = PyClass<C>::borrow(self);
            return run(*borrowed);
        }
    }

    static PyObject* getter_trampoline(PyObject* self, void* closure) {
        return entry_guard([&]() -> PyObject* {
            return (*static_cast<std::function<PyObject*(PyObject*)>*>(closure))(self);
        });
    }

    ClassItems& items_;
};

template <typename C>
class PyClass {
public:
    using Value = typename C::Value;

    // The class's type, built on first use. A failure here is a native fault.
    static PyTypeObject* type_object() {
        if (type_ != nullptr) return type_;
        try {
            return build();
        } catch (const ErrorAlreadySet&) {
            PyErr_Print();
            throw std::runtime_error(std::string("failed to create type object for ") + C::kName);
        }
    }

    // Adds the class to a module (its __all__ and attribute).
    static void add_to(PyObject* module) {
        PyTypeObject* type = type_;
        if (type == nullptr) {
            try {
                type = build();
            } catch (const ErrorAlreadySet&) {
                raise_with_cause(std::string("An error occurred while initializing class ") + C::kName);
                throw;
            }
        }
        add_object(module, C::kName, reinterpret_cast<PyObject*>(type));
    }

    static PyObject* create(Value value) { return create_of_type(type_object(), std::move(value)); }
    static PyObject* create_of_type(PyTypeObject* type, Value value) {
        return create_object_of_type(type, std::move(value));
    }

    static bool is_instance(PyObject* obj) {
        return PyType_IsSubtype(Py_TYPE(obj), type_object()) != 0;
    }

    static Shared<Value> borrow(PyObject* obj) {
        type_check(obj);
        if (!BorrowFlag::try_shared(flag(obj))) throw runtime_error("Already mutably borrowed");
        return Shared<Value>(obj);
    }
    static Exclusive<Value> borrow_mut(PyObject* obj) {
        type_check(obj);
        if (!BorrowFlag::try_exclusive(flag(obj))) throw runtime_error("Already borrowed");
        return Exclusive<Value>(obj);
    }
    static Value extract_copy(PyObject* obj) {
        auto shared = borrow(obj);
        return *shared;
    }

private:
    static std::atomic<Py_ssize_t>& flag(PyObject* obj) {
        return reinterpret_cast<Object<Value>*>(obj)->borrow_flag;
    }
    static void type_check(PyObject* obj) {
        if (!is_instance(obj)) throw cannot_convert(obj, C::kName);
    }
    static PyTypeObject* build() {
        static ClassItems* items = [] {
            auto* it = new ClassItems();  // kept for the life of the process
            ClassBuilder<C> builder(*it);
            C::describe(builder);
            return it;
        }();
        build_type(C::kName, C::kTextSignature, static_cast<int>(sizeof(Object<Value>)),
                   &dealloc_object<Value>, *items, &type_);
        return type_;
    }

    static inline PyTypeObject* type_ = nullptr;
};

// Argument kinds for objects of the system's classes.
template <typename C>
struct CopyOf {  // the value copied out (enumerations, small value classes)
    typename C::Value value;
};
template <typename C>
struct SharedOf {
    Shared<typename C::Value> ref;
};
template <typename C>
struct ExclusiveOf {
    Exclusive<typename C::Value> ref;
};

template <typename C>
struct FromPy<CopyOf<C>> {
    static CopyOf<C> convert(PyObject* obj) { return CopyOf<C>{PyClass<C>::extract_copy(obj)}; }
};
template <typename C>
struct FromPy<SharedOf<C>> {
    static SharedOf<C> convert(PyObject* obj) { return SharedOf<C>{PyClass<C>::borrow(obj)}; }
};
template <typename C>
struct FromPy<ExclusiveOf<C>> {
    static ExclusiveOf<C> convert(PyObject* obj) { return ExclusiveOf<C>{PyClass<C>::borrow_mut(obj)}; }
};

// A result that becomes a new object of class C.
template <typename C>
struct Instance {
    typename C::Value value;
};
template <typename C>
struct ToPy<Instance<C>> {
    static PyObject* convert(Instance<C> v) { return PyClass<C>::create(std::move(v.value)); }
};

}  // namespace qn::py

// The docstring of a method: only its text signature, so __doc__ is None.
#define QN_METHOD_DOC(NAME, TEXTSIG) NAME TEXTSIG "\n--\n\n"
