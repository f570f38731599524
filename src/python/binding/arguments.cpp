/*
 * Matches a Python call's positional and keyword arguments against a CallSignature and fills one
 * borrowed slot per parameter, reporting errors as TypeError texts in CPython's style. Both entry
 * points follow the same order: copy positionals into the leading slots, check their count, place
 * each keyword by name, then report required parameters still empty. Placing positionals first
 * lets a keyword that repeats a positional argument be caught as a duplicate.
 */
#include "python/binding/arguments.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "python/binding/errors.hpp"

namespace qn::py {

std::string CallSignature::display_name() const {
    if (class_name != nullptr) return fmt::format("{}.{}()", class_name, function);
    return fmt::format("{}()", function);
}

namespace {

// Every check reports through this throw, so no helper continues after a failure.
[[noreturn]] void fail(std::string message) { throw type_error(std::move(message)); }

void check_positional_count(const CallSignature& sig, std::size_t given) {
    if (given <= sig.param_count) return;
    const char* verb = given == 1 ? "was" : "were";
    // The ranged wording is used only when some parameters are optional. For example, required 1,
    // param_count 2 and given 3 gives "f() takes from 1 to 2 positional arguments but 3 were
    // given".
    if (sig.required < sig.param_count) {
        fail(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                         sig.display_name(), sig.required, sig.param_count, given, verb));
    }
    fail(fmt::format("{} takes {} positional arguments but {} {} given", sig.display_name(),
                     sig.param_count, given, verb));
}

void place_keyword(const CallSignature& sig, PyObject* name, PyObject* value, PyObject** slots) {
    Py_ssize_t size = 0;
    // Non-string names, and strings whose UTF-8 conversion fails, leave utf8 null; the conversion
    // error is cleared and the name falls through to the unexpected-keyword report.
    const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    std::string_view key;
    if (utf8 == nullptr) {
        PyErr_Clear();
    } else {
        key = std::string_view(utf8, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < sig.param_count; ++i) {
            if (key == sig.params[i]) {
                // A filled slot came either from a positional argument or from an earlier keyword.
                if (slots[i] != nullptr) {
                    fail(fmt::format("{} got multiple values for argument '{}'", sig.display_name(),
                                     sig.params[i]));
                }
                slots[i] = value;
                return;
            }
        }
    }
    std::string shown;
    if (utf8 != nullptr) {
        shown = std::string(key);
    } else {
        // A name that is not valid UTF-8 is still reported as the caller wrote it.
        PyObject* text = PyObject_Str(name);
        const char* t = text ? PyUnicode_AsUTF8(text) : nullptr;
        if (t != nullptr) shown = t;
        Py_XDECREF(text);
        PyErr_Clear();
    }
    fail(fmt::format("{} got an unexpected keyword argument '{}'", sig.display_name(), shown));
}

void check_missing(const CallSignature& sig, std::size_t positional, PyObject** slots) {
    // Only the first `required` slots are checked; optional slots may stay null.
    if (positional >= sig.required) return;
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (missing.empty()) return;
    std::string list;
    // Two missing names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() > 2) list += ",";
            if (i + 1 == missing.size()) list += " and";
            list += " ";
        }
        list += fmt::format("'{}'", missing[i]);
    }
    fail(fmt::format("{} missing {} required positional {}: {}", sig.display_name(), missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", list));
}

}  // namespace

void extract_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** slots) {
    const auto given = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < sig.param_count; ++i) slots[i] = i < given ? args[i] : nullptr;
    check_positional_count(sig, given);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In the vectorcall layout, keyword values follow the positionals, so the value of the
            // k-th name is args[nargs + k].
            place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
        }
    }
    check_missing(sig, given, slots);
}

void extract_arguments_tuple(const CallSignature& sig, PyObject* args, PyObject* kwargs,
                             PyObject** slots) {
    // A null argument tuple counts as zero positionals.
    const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    for (std::size_t i = 0; i < sig.param_count; ++i) {
        slots[i] = i < given ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
    }
    check_positional_count(sig, given);
    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, slots);
    }
    check_missing(sig, given, slots);
}

}  // namespace qn::py
