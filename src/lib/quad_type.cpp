// The class Quad: construction, the three list attributes and todense.
#include <cmath>

#include "core/dense.hpp"
#include "lib/type_support.hpp"
#include "lib/quad_type.hpp"

namespace kvx::py {

namespace {

PyTypeObject* quad_class = nullptr;  // created once per process, never released

QuadObject* as_quad(PyObject* self) { return reinterpret_cast<QuadObject*>(self); }

PyObject* quad_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<3> sig{"Quad.__new__()", {"index_list", "index_list_list", "coef_list_list"}};
        TupleDictCall call;
        if (!call.build(args, kwargs)) return nullptr;
        QuadRecord record;
        if (!parse_arguments(sig, call.args(), call.nargs(), call.kwnames(), record.index_list,
                             record.index_list_list, record.coef_list_list)) {
            return nullptr;
        }
        return allocate_instance<QuadObject>(type, std::move(record));
    });
}

void quad_dealloc(PyObject* self) { release_instance<QuadObject>(self); }

// The matrix as n lists of n floats; every untouched cell shares one +0.0 float object.
PyObject* dense_to_python(const std::vector<Coef>& matrix, std::size_t n) {
    Ref zero = new_coef(0.0f);
    if (!zero) return nullptr;
    Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!rows) return raise_api_failure();
    for (std::size_t r = 0; r < n; ++r) {
        Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!row) return raise_api_failure();
        for (std::size_t c = 0; c < n; ++c) {
            const Coef value = matrix[r * n + c];
            Ref cell = value == 0.0f && !std::signbit(value) ? Ref::borrow(zero.get()) : new_coef(value);
            if (!cell) return nullptr;
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), cell.release());
        }
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return rows.release();
}

PyObject* quad_todense(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedAccess access;
        if (!access.take(as_quad(self)->access)) return nullptr;
        Result<std::vector<Coef>> matrix = todense(as_quad(self)->record);
        if (!matrix) return raise_failure(matrix.failure());
        return dense_to_python(matrix.value(), as_quad(self)->record.index_list.size());
    });
}

PyGetSetDef quad_getset[] = {
    list_attribute<QuadObject, &QuadRecord::index_list>("index_list"),
    list_attribute<QuadObject, &QuadRecord::index_list_list>("index_list_list"),
    list_attribute<QuadObject, &QuadRecord::coef_list_list>("coef_list_list"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef quad_methods[] = {
    {"todense", quad_todense, METH_NOARGS, "todense($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot quad_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(quad_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(quad_dealloc)},
    {Py_tp_getset, quad_getset},
    {Py_tp_methods, quad_methods},
    {Py_tp_doc, const_cast<char*>("Quad(index_list, index_list_list, coef_list_list)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec quad_spec = {"builtins.Quad", sizeof(QuadObject), 0, Py_TPFLAGS_DEFAULT, quad_slots};

}  // namespace

PyTypeObject* quad_type() { return quad_class; }

PyObject* create_quad_type() { return create_type(quad_spec, quad_class); }

}  // namespace kvx::py
