#include "python/binding/float_list.hpp"

namespace qn::py {

namespace {

// Reads an exact list or tuple item by item. The size is read again at every step because a
// non-float item's __float__ may run Python code that changes the list; that matches what
// iterating the list would give. Non-float items are held by a reference while they convert.
template <bool IsList>
std::vector<double> read_items(PyObject* obj) {
    auto size = [obj] { return IsList ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj); };
    auto item = [obj](Py_ssize_t i) { return IsList ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i); };
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
        PyObject* raw = item(i);
        if (PyFloat_CheckExact(raw)) {
            out.push_back(PyFloat_AS_DOUBLE(raw));
        } else {
            Ref held = Ref::borrow(raw);
            out.push_back(FromPy<double>::convert(held.get()));
        }
    }
    return out;
}

}  // namespace

FloatList FromPy<FloatList>::convert(PyObject* obj) {
    if (PyList_CheckExact(obj)) return FloatList{read_items<true>(obj)};
    if (PyTuple_CheckExact(obj)) return FloatList{read_items<false>(obj)};
    return FloatList{FromPy<std::vector<double>>::convert(obj)};
}

PyObject* float_list_to_py(const double* values, std::size_t count) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(count))));
    for (std::size_t i = 0; i < count; ++i) {
        // A failed allocation leaves the remaining slots empty, which the list's release handles.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(values[i])));
    }
    return list.release();
}

PyObject* ToPy<FloatList>::convert(const FloatList& list) {
    return float_list_to_py(list.values.data(), list.values.size());
}

}  // namespace qn::py
