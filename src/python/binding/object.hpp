// The layout shared by every object of the system's classes: the interpreter's header, the
// native value, and an atomic borrow flag (0 free, n > 0 shared borrows, -1 exclusive).
#pragma once

#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace qn::py {

template <typename T>
struct Object {
    PyObject_HEAD
    T value;
    std::atomic<Py_ssize_t> borrow_flag;
};

// The borrow-flag state machine, kept apart from Python so it can be tested on its own.
struct BorrowFlag {
    static bool try_shared(std::atomic<Py_ssize_t>& flag) noexcept {
        Py_ssize_t current = flag.load(std::memory_order_relaxed);
        while (true) {
            if (current == -1) return false;
            if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                return true;
            }
        }
    }
    static void release_shared(std::atomic<Py_ssize_t>& flag) noexcept {
        flag.fetch_sub(1, std::memory_order_acq_rel);
    }
    static bool try_exclusive(std::atomic<Py_ssize_t>& flag) noexcept {
        Py_ssize_t expected = 0;
        return flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    }
    static void release_exclusive(std::atomic<Py_ssize_t>& flag) noexcept {
        flag.store(0, std::memory_order_release);
    }
};

// A shared borrow of an object's value; holds a reference to the object while alive.
template <typename T>
class Shared {
public:
    Shared(PyObject* obj) : ref_(Ref::borrow(obj)) {}
    Shared(Shared&&) noexcept = default;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (ref_) BorrowFlag::release_shared(object()->borrow_flag);
    }
    const T& operator*() const { return object()->value; }
    const T* operator->() const { return &object()->value; }
    PyObject* object_ptr() const { return ref_.get(); }

private:
    Object<T>* object() const { return reinterpret_cast<Object<T>*>(ref_.get()); }
    Ref ref_;
};

// An exclusive borrow of an object's value.
template <typename T>
class Exclusive {
public:
    Exclusive(PyObject* obj) : ref_(Ref::borrow(obj)) {}
    Exclusive(Exclusive&&) noexcept = default;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (ref_) BorrowFlag::release_exclusive(object()->borrow_flag);
    }
    T& operator*() const { return object()->value; }
    T* operator->() const { return &object()->value; }
    PyObject* object_ptr() const { return ref_.get(); }

private:
    Object<T>* object() const { return reinterpret_cast<Object<T>*>(ref_.get()); }
    Ref ref_;
};

// Allocates an object of `type` holding `value`. On failure the value is dropped and the
// interpreter's error (or SystemError) is raised.
template <typename T>
PyObject* create_object_of_type(PyTypeObject* type, T&& value) {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) throw ErrorAlreadySet{};
    auto* o = reinterpret_cast<Object<std::decay_t<T>>*>(obj);
    new (&o->value) std::decay_t<T>(std::forward<T>(value));
    new (&o->borrow_flag) std::atomic<Py_ssize_t>(0);
    return obj;
}

template <typename T>
void dealloc_object(PyObject* obj) noexcept {
    DepthGuard depth;
    auto* o = reinterpret_cast<Object<T>*>(obj);
    o->value.~T();
    PyTypeObject* type = Py_TYPE(obj);
    Py_INCREF(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    freefunc free_slot = type->tp_free;
    if (free_slot == nullptr) {
        std::fputs("PyBaseObject_Type should have tp_free\n", stderr);
        std::abort();
    }
    free_slot(obj);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    Py_DECREF(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // Instances of heap types hold a reference to their type, taken at allocation.
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// The constructor slot of classes without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace qn::py
