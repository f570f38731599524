/*
 * Supplies the constructor slot for classes with no constructor: every call throws the binding's
 * type error naming the type.
 */
#include "python/binding/object.hpp"

#include "python/binding/entry_guard.hpp"

namespace qn::py {

PyObject* no_constructor(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return entry_guard([&]() -> PyObject* {
        Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        // Drops any failure from the name lookup or its encoding, so only the type error (with
        // "<unknown>") surfaces.
        PyErr_Clear();
        throw type_error(std::string("No constructor defined for ") + (text ? text : "<unknown>"));
    });
}

}  // namespace qn::py
