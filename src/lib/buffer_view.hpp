// A strided buffer view with its format, released when it goes out of scope.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace kvx::py {

/// The element of type T at p, aligned or not, stored in the opposite byte order when Swapped.
template <class T, bool Swapped>
T load_element(const char* p) {
    T value;
    if constexpr (Swapped) {
        char reversed[sizeof(T)];
        for (std::size_t k = 0; k < sizeof(T); ++k) reversed[k] = p[sizeof(T) - 1 - k];
        std::memcpy(&value, reversed, sizeof value);
    } else {
        std::memcpy(&value, p, sizeof value);
    }
    return value;
}

class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    /// A strided view with its format, or false (no exception set) when the object refuses one.
    bool take(PyObject* object) {
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0;
        if (!held_) PyErr_Clear();
        return held_;
    }
    const Py_buffer& get() const { return view_; }
    bool held() const { return held_; }
    /// Gives the view back early (nothing when none is held).
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace kvx::py
