// The guarded entry around every call from the interpreter into the system: C++ exceptions
// become Python exceptions, never a crash.
//
// The one exception that passes is the forced unwind with which the interpreter ends a thread
// that wants the interpreter lock back after finalisation (a daemon thread whose callback or
// logging handler released the lock inside one of our calls): that unwind must reach the thread's
// start, so the entry neither stops it nor is declared noexcept (either would abort the process).
#pragma once

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"

#include <exception>

#include "core/forced_unwind.hpp"

namespace qn::py {

namespace detail {
[[noreturn]] void abort_uncaught_panic() noexcept;
}

template <typename F>
PyObject* entry_guard(F&& worker) {
    DepthGuard depth;
    try {
        PyObject* result = worker();
        if (result == nullptr) ensure_error_set();
        return result;
    } catch (const ErrorAlreadySet&) {
        ensure_error_set();
    } catch (const PyError& error) {
        error.restore();
    } catch (const std::exception& fault) {
        try {
            raise_panic(fault.what());
        } catch (...) {
            detail::abort_uncaught_panic();
        }
    } catch (...) {
        if (core::handling_forced_unwind()) throw;
        try {
            raise_panic("native code faulted");
        } catch (...) {
            detail::abort_uncaught_panic();
        }
    }
    return nullptr;
}

}  // namespace qn::py
