// Adding names to a module: every name goes into the module's __all__ (created by the first
// addition) before the attribute is set.
#pragma once

#include "python/binding/python.hpp"

namespace qn::py {

// Appends `name` to __all__ and sets the attribute (a new reference is taken). Throws on error.
void add_object(PyObject* module, const char* name, PyObject* obj);

// Builds a built-in function bound to `module` (its __module__ is the module's name) and adds
// it under its own __name__.
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace qn::py
