// The one include of the CPython headers. Only code under src/python includes this.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
