#include "python/binding/float_list.hpp"

#include <bit>
#include <cstring>
#include <optional>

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

// A one-dimensional buffer of native doubles (a numpy float64 array, array('d'), a memoryview
// of either), copied in one pass, following its strides. Its items are what iterating it gives
// (Python floats of the same values), so the result equals the conversion by iteration. Returns
// nothing, with no Python error set, for any other object or buffer.
std::optional<std::vector<double>> read_double_buffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj)) {
        return std::nullopt;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const char* format = view.format != nullptr ? view.format : "B";
    const bool native_double = std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 ||
                               std::strcmp(format, "=d") == 0 ||
                               (std::endian::native == std::endian::little && std::strcmp(format, "<d") == 0);
    if (!native_double || view.ndim != 1 || view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) ||
        view.suboffsets != nullptr) {
        return std::nullopt;
    }
    const Py_ssize_t count = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    std::vector<double> out(static_cast<std::size_t>(count));
    const char* base = static_cast<const char*>(view.buf);
    if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
        if (count > 0) std::memcpy(out.data(), base, static_cast<std::size_t>(count) * sizeof(double));
    } else {
        for (Py_ssize_t i = 0; i < count; ++i) {
            std::memcpy(&out[static_cast<std::size_t>(i)], base + i * stride, sizeof(double));
        }
    }
    return out;
}

}  // namespace

FloatList FromPy<FloatList>::convert(PyObject* obj) {
    if (PyList_CheckExact(obj)) return FloatList{read_items<true>(obj)};
    if (PyTuple_CheckExact(obj)) return FloatList{read_items<false>(obj)};
    if (auto doubles = read_double_buffer(obj)) return FloatList{std::move(*doubles)};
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
