/*
 * Adds names to a Python module while keeping the module's `__all__` list in step. add_function
 * wraps a method definition as a built-in function bound to the module and hands it to add_object
 * under the function's own __name__. add_object appends the name to `__all__`, creating the list
 * on first use, and then sets the attribute.
 */
#include "python/binding/module.hpp"

#include "python/binding/errors.hpp"
#include "python/binding/ref.hpp"

namespace qn::py {

void add_object(PyObject* module, const char* name, PyObject* obj) {
    PyObject* dict = check(PyModule_GetDict(module));  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    // A new empty list is stored in the dict, which keeps its own reference, so `all` stays valid
    // after `list` is dropped.
    if (all == nullptr) {
        Ref list = Ref::steal(check(PyList_New(0)));
        check_status(PyDict_SetItemString(dict, "__all__", list.get()));
        all = list.get();
    } else if (!PyList_Check(all)) {
        throw type_error("`__all__` must be a list");
    }
    Ref name_obj = Ref::steal(check(PyUnicode_FromString(name)));
    check_status(PyList_Append(all, name_obj.get()));
    check_status(PyObject_SetAttr(module, name_obj.get(), obj));
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
    Ref func = Ref::steal(check(PyCFunction_NewEx(def, module, module_name.get())));
    Ref name = Ref::steal(check(PyObject_GetAttrString(func.get(), "__name__")));
    // The returned buffer belongs to `name`, which lives until add_object returns.
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) throw ErrorAlreadySet{};
    add_object(module, text, func.get());
}

}  // namespace qn::py
