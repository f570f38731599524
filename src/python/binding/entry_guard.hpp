// The guarded entry around every call from the interpreter into the system: C++ exceptions
// become Python exceptions, never a crash.
#pragma once

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"

#include <cxxabi.h>
#include <exception>

namespace qn::py {

namespace detail {
[[noreturn]] void abort_uncaught_panic() noexcept;
}

template <typename F>
PyObject* entry_guard(F&& worker) noexcept {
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
        try {
            raise_panic("native code faulted");
        } catch (...) {
            detail::abort_uncaught_panic();
        }
    }
    return nullptr;
}

}  // namespace qn::py
