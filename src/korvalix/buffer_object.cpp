// The buffer object that owns an output array: the memory goes when the object and its views go.
#include "korvalix/buffer_object.hpp"

#include <cstdint>

#include "core/records.hpp"

namespace kvx::py {

namespace {

struct BufferObject {
    PyObject_HEAD
    void* data;
    void (*free_data)(void*);
    Py_ssize_t length;  // elements
    Py_ssize_t itemsize;
    const char* format;  // static text
    Py_ssize_t bytes;    // length * itemsize
    Py_ssize_t one;      // 1: the stride of the memory seen as bytes
    bool frozen;         // exports from now on read-only, writable ones refused
};

PyTypeObject* buffer_class = nullptr;  // kept for the process

void buffer_dealloc(PyObject* self) {
    auto* buffer = reinterpret_cast<BufferObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (buffer->free_data != nullptr) buffer->free_data(buffer->data);
    type->tp_free(self);
    Py_DECREF(type);
}

// A plain one-dimensional, contiguous buffer, writable until the object is frozen; shape and
// strides point into the object, which every view holds a reference to. A consumer that does not
// ask for the format sees bytes.
int buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* buffer = reinterpret_cast<BufferObject*>(self);
    if (buffer->frozen && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "korvalix._arrays.Buffer: the memory is frozen, read-only");
        view->obj = nullptr;
        return -1;
    }
    const bool typed = (flags & PyBUF_FORMAT) != 0;
    view->obj = Py_NewRef(self);
    view->buf = buffer->data;
    view->len = buffer->bytes;
    view->readonly = buffer->frozen ? 1 : 0;
    view->itemsize = typed ? buffer->itemsize : 1;
    view->format = typed ? const_cast<char*>(buffer->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? (typed ? &buffer->length : &buffer->bytes) : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? (typed ? &buffer->itemsize : &buffer->one) : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// Freezing governs the exports made after it: a view taken before keeps writing (NumPy's
// frombuffer keeps no export at all, only the object), so whoever freezes drops such views and
// hands out only views made after it. Those cannot be made writable again: NumPy asks the object
// for a writable export before it sets `writeable`, and that is refused.
PyObject* buffer_freeze(PyObject* self, PyObject*) {
    reinterpret_cast<BufferObject*>(self)->frozen = true;
    return Py_NewRef(Py_None);
}

PyMethodDef buffer_methods[] = {
    {"_freeze", buffer_freeze, METH_NOARGS,
     "_freeze($self, /)\n--\n\nMakes every later export of the memory read-only and refuses writable ones (BufferError); "
     "views made before keep their access."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_getbuffer)},
    {Py_tp_methods, buffer_methods},
    {Py_tp_doc, const_cast<char*>("Memory of an output array, freed when the last view of it goes.")},
    {0, nullptr},
};

PyType_Spec buffer_spec = {
    "korvalix._arrays.Buffer",
    sizeof(BufferObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    buffer_slots,
};

template <class T>
void delete_array(void* data) {
    delete[] static_cast<T*>(data);
}

}  // namespace

PyObject* create_buffer_type() {
    if (buffer_class == nullptr) {
        PyObject* type = PyType_FromSpec(&buffer_spec);
        if (type == nullptr) return nullptr;
        buffer_class = reinterpret_cast<PyTypeObject*>(type);
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(buffer_class));
}

template <class T>
Ref new_buffer(OwnedArray<T>&& array, const char* format) {
    PyObject* object = buffer_class->tp_alloc(buffer_class, 0);
    if (object == nullptr) return Ref();
    auto* buffer = reinterpret_cast<BufferObject*>(object);
    buffer->length = static_cast<Py_ssize_t>(array.size);
    buffer->itemsize = static_cast<Py_ssize_t>(sizeof(T));
    buffer->format = format;
    buffer->bytes = buffer->length * buffer->itemsize;
    buffer->one = 1;
    buffer->frozen = false;
    buffer->data = array.data.release();
    buffer->free_data = delete_array<T>;
    return Ref::steal(object);
}

template Ref new_buffer<Index>(OwnedArray<Index>&&, const char*);
template Ref new_buffer<Coef>(OwnedArray<Coef>&&, const char*);
template Ref new_buffer<double>(OwnedArray<double>&&, const char*);

}  // namespace kvx::py
