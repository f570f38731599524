// Lists of 64-bit floats in and out of Python, for sample buffers on the hot paths.
//
// FloatList converts like std::vector<double> (any sequence but str, each item by Python's float
// protocol, the first failing item failing the conversion, the same error texts), but reads an
// exact `list` or `tuple` directly: a `float` item is read in place and only other items go
// through PyFloat_AsDouble. A one-dimensional sequence with the buffer protocol whose items are
// native doubles (a numpy float64 array, array('d'), a memoryview of one) is copied in one pass
// from its memory, without an object per item. The result side builds the list directly from the
// doubles.
#pragma once

#include "python/binding/convert.hpp"

#include <vector>

namespace qn::py {

struct FloatList {
    std::vector<double> values;
};

template <>
struct FromPy<FloatList> {
    static FloatList convert(PyObject* obj);
};

template <>
struct ToPy<FloatList> {
    static PyObject* convert(const FloatList& list);
};

// A new Python list of floats holding `values`, in order.
PyObject* float_list_to_py(const double* values, std::size_t count);

}  // namespace qn::py
