// Telling, in a catch-all handler, the unwind that ends a thread from a C++ exception.
//
// pthread_exit and thread cancellation end a thread by unwinding its stack with an exception that
// is not a C++ one (the interpreter does so to a thread that wants its lock back after
// finalisation). A handler that meets it must let it go on, by rethrowing it or by never
// returning: swallowing it aborts the process. `catch (abi::__forced_unwind&)` would name it, but
// libstdc++ binds that reference to no object at all, which the undefined-behaviour sanitizer
// reports (and stops on). So such handlers catch everything and ask here.
#pragma once

#include <exception>

namespace qn::core {

// Inside a `catch (...)` handler: true when the exception being handled is no C++ exception, that
// is the forced unwind of this thread (the C++ runtime gives no exception_ptr for a foreign
// exception). The handler must then rethrow it with `throw;` or not return.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace qn::core
