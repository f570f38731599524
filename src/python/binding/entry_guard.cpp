/*
 * Reports an exception that could not become a Python error, then ends the process.
 */
#include "python/binding/entry_guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace qn::py::detail {

void abort_uncaught_panic() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

}  // namespace qn::py::detail
