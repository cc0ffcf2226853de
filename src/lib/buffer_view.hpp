// A strided buffer view with its format, released when it goes out of scope.
#pragma once

#include <Python.h>

namespace kvx::py {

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

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace kvx::py
