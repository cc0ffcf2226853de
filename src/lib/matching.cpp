// Matching positional and keyword arguments to a callable's parameters, with its exact TypeErrors.
#include <string>

#include "lib/arguments.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_names(const char* const* params, const PyObject* const* slots, std::size_t n, std::size_t count) {
    std::string text;
    std::size_t listed = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (slots[p] != nullptr) continue;
        // count must equal the number of empty slots, since it picks the separators. With three
        // missing names, the second gets ", " and the third, where listed is 2, gets ", and ";
        // with two, the only separator is " and ".
        if (listed > 0) text += count == 2 ? " and " : (listed + 1 == count ? ", and " : ", ");
        text += '\'';
        text += params[p];
        text += '\'';
        ++listed;
    }
    return text;
}

std::size_t find_parameter(PyObject* name, const char* const* params, std::size_t n) {
    for (std::size_t p = 0; p < n; ++p) {
        // The type check comes first because PyUnicode_EqualToUTF8 accepts only str objects. A
        // name that matches nothing yields n, which is never a valid slot.
        if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, params[p])) return p;
    }
    return n;
}

}  // namespace

bool match_arguments(const char* display_name, const char* const* params, std::size_t n, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > n) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", display_name, n, nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }
    // Slots hold borrowed references, so args must outlive their use. A null slot means "not given
    // yet", which both the duplicate test and the missing count below rely on.
    for (std::size_t p = 0; p < n; ++p) slots[p] = p < positional ? args[p] : nullptr;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t p = find_parameter(name, params, n);
        if (p == n) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", display_name, name);
            return false;
        }
        // Catches a parameter given by position and again by keyword: with one positional
        // argument, slot 0 is already filled when the first parameter's name turns up in kwnames.
        if (slots[p] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", display_name, params[p]);
            return false;
        }
        // Keyword values follow the positional ones in args, so with nargs 2 the first keyword's
        // value is args[2].
        slots[p] = args[nargs + k];
    }
    std::size_t missing = 0;
    for (std::size_t p = 0; p < n; ++p) missing += slots[p] == nullptr;
    if (missing > 0) {
        const std::string names = quoted_names(params, slots, n, missing);
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", display_name, missing,
                     missing == 1 ? "" : "s", names.c_str());
        return false;
    }
    return true;
}

bool TupleDictCall::build(PyObject* args, PyObject* kwargs) {
    nargs_ = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    // Reserving the full size first means that no push_back below reallocates or throws, so each
    // stored pointer gets its matching reference before anything can fail.
    items_.reserve(static_cast<std::size_t>(nargs_ + keywords));
    for (Py_ssize_t i = 0; i < nargs_; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        items_.push_back(item);
        Py_INCREF(item);
    }
    // names_ stays empty here, so kwnames() is null, which match_arguments reads as no keywords.
    if (keywords == 0) return true;
    names_ = Ref::steal(PyTuple_New(keywords));
    if (!names_) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The bound on k keeps the writes inside the tuple, which was sized before the loop.
    for (Py_ssize_t k = 0; k < keywords && PyDict_Next(kwargs, &position, &key, &value); ++k) {
        // PyDict_Next lends the key while the tuple takes over a reference, hence the new one.
        PyTuple_SET_ITEM(names_.get(), k, Py_NewRef(key));
        items_.push_back(value);
        Py_INCREF(value);
    }
    return true;
}

}  // namespace kvx::py
