/*
 * Converts Python booleans, strings and bytes to native values, and supports list arguments with a
 * type check and a bounded capacity hint.
 */
#include "python/binding/convert.hpp"

#include <cstring>

namespace qn::py {

bool FromPy<bool>::convert(PyObject* obj) {
    // Only real bools pass here; an int such as 1 falls through and is rejected.
    if (PyBool_Check(obj)) return obj == Py_True;
    // numpy's boolean scalar is accepted through its type's truth slot.
    const char* name = Py_TYPE(obj)->tp_name;
    // The numpy scalar is recognised by its type name alone.
    if (name != nullptr && (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0)) {
        int truth = PyObject_IsTrue(obj);
        // PyObject_IsTrue returns -1 with an error already set.
        if (truth < 0) throw ErrorAlreadySet{};
        return truth != 0;
    }
    throw cannot_convert(obj, "PyBool");
}

std::string FromPy<std::string>::convert(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw cannot_convert(obj, "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) throw ErrorAlreadySet{};
    // The explicit size keeps embedded nuls, and the copy detaches the result from the str's
    // buffer.
    return std::string(utf8, static_cast<std::size_t>(size));
}

BytesArg FromPy<BytesArg>::convert(PyObject* obj) {
    if (!PyBytes_Check(obj)) throw cannot_convert(obj, "PyBytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    // The span points into the bytes object's own buffer and does not copy it.
    return BytesArg{{data, static_cast<std::size_t>(PyBytes_GET_SIZE(obj))}};
}

void check_list_argument(PyObject* obj) {
    // A str is itself a sequence, so without this check it would be split into characters.
    if (PyUnicode_Check(obj)) throw type_error("'str' object cannot be taken as a list");
    if (!PySequence_Check(obj)) throw cannot_convert(obj, "Sequence");
}

Py_ssize_t length_hint(PyObject* obj) {
    // Beyond this the vector grows as the items arrive.
    constexpr Py_ssize_t kMaxHint = Py_ssize_t{1} << 20;
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) {
        // The failure is cleared because the size is only a hint; the items are still read by
        // iteration.
        PyErr_Clear();
        return 0;
    }
    // For example, a claimed size of 5000000 gives 1048576.
    return n < kMaxHint ? n : kMaxHint;
}

}  // namespace qn::py
