// The one owner of a PyObject* reference, with explicit steal and borrow.
#pragma once

#include <Python.h>

#include <utility>

namespace kvx::py {

/// Owns one strong reference (or none). An empty Ref returned by a function means that an
/// exception is set.
class Ref {
public:
    Ref() noexcept = default;
    /// Takes over a new reference (nullptr gives an empty Ref).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    /// Adds a reference to a borrowed one.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    /// Hands the reference on to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

/// A new tuple of the items (each a Ref, their references kept by the tuple); nullptr, with the
/// exception of the first failed item or of the tuple set, when any item or the tuple is empty.
template <class... Items>
PyObject* new_tuple(const Items&... items) {
    if (!(static_cast<bool>(items) && ...)) return nullptr;
    return PyTuple_Pack(sizeof...(Items), items.get()...);
}

}  // namespace kvx::py
