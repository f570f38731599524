// Argument extraction against a callable's fixed signature, with the exact error texts.
#pragma once

#include "python/binding/python.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace qn::py {

struct CallSignature {
    const char* function;      // "receive_data", "__new__", "available_usb_ports"
    const char* class_name;    // nullptr for module functions
    const char* const* params;
    std::size_t param_count;
    std::size_t required;

    // "MessageParser.receive_data()" or "available_usb_ports()"
    std::string display_name() const;
};

// Fills `slots` (param_count entries, borrowed references, nullptr when not given).
// Throws ErrorAlreadySet with a TypeError set on a count or keyword error.
void extract_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** slots);
// The same for constructors: an argument tuple and a keyword dict (either may be null).
void extract_arguments_tuple(const CallSignature& sig, PyObject* args, PyObject* kwargs,
                             PyObject** slots);

}  // namespace qn::py
