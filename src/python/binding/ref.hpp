// Owned Python reference. Dropping it on a thread without the interpreter lock queues the
// release instead of touching the reference count there.
#pragma once

#include "python/binding/gil.hpp"

namespace qn::py {

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(const Ref& other) : obj_(other.obj_) {
        // Copies are made only under the interpreter lock.
        Py_XINCREF(obj_);
    }
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        if (obj == nullptr) return;
        if (holds_gil()) {
            Py_DECREF(obj);
        } else if (Py_IsInitialized()) {
            defer_release(obj);
        }
        // After interpreter finalisation the reference is leaked on purpose.
    }
    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace qn::py
