// The text form of an error chain that failing device operations report to the user:
//
//     outermost message
//
//     Caused by:
//         the one cause
//
// With more than one cause they are numbered from 0 ("    0: first", "    1: second"). A cause
// that spans several lines keeps its later lines aligned with its first. An error without
// causes is its message alone.
#pragma once

#include <string>

#include "core/error.hpp"

namespace qn {

std::string error_report(const Error& error);

}  // namespace qn
