// The class Quad: construction, the three list attributes and todense.
#include <cmath>

#include "core/dense.hpp"
#include "lib/expression_types.hpp"
#include "lib/quad_type.hpp"

namespace kvx::py {

namespace {

// Defines the Python class Quad from a description struct and gives it the method todense. A call
// takes shared access to the object, has the core compute a flat coefficient matrix from its
// record, and turns that into nested Python lists. The side of the matrix is the length of the
// record's index_list.
QuadObject* as_quad(PyObject* self) { return reinterpret_cast<QuadObject*>(self); }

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
            // The matrix is stored row by row: with n = 3, row 1 and column 2 are at position 5.
            // It must therefore hold at least n * n values.
            const Coef value = matrix[r * n + c];
            // -0.0f compares equal to 0.0f, so the sign bit is tested too; otherwise a negative
            // zero would come out as the shared +0.0.
            Ref cell = value == 0.0f && !std::signbit(value) ? Ref::borrow(zero.get()) : new_coef(value);
            // new_coef has already raised the failure. Returning early drops the partly filled
            // lists, whose unset slots are null and are skipped when a list is freed.
            if (!cell) return nullptr;
            // The list takes over the reference without adding one, so the cell has to release it.
            PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), cell.release());
        }
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return rows.release();
}

PyObject* quad_todense(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Declared before the record is read, so that it lives until the conversion has finished.
        SharedAccess access;
        if (!access.take(as_quad(self)->access)) return nullptr;
        Result<std::vector<Coef>> matrix = todense(as_quad(self)->record);
        if (!matrix) return raise_failure(matrix.failure());
        return dense_to_python(matrix.value(), as_quad(self)->record.index_list.size());
    });
}

// The null entry at the end is how Python finds the end of the table.
PyMethodDef quad_methods[] = {
    {"todense", quad_todense, METH_NOARGS, "todense($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

struct QuadDescription {
    using Record = QuadRecord;
    static constexpr char type_name[] = "builtins.Quad";
    static constexpr char new_name[] = "Quad.__new__()";
    static constexpr char doc[] = "Quad(index_list, index_list_list, coef_list_list)\n--\n\n";
    static constexpr bool documented = false;
    static constexpr const char* attribute_docs[] = {nullptr, nullptr, nullptr};
    static constexpr PyMethodDef* methods = quad_methods;
};

using Quad = QuadClass<QuadDescription>;

}  // namespace

PyTypeObject* quad_type() { return Quad::cell; }

PyObject* create_quad_type() { return Quad::create(); }

}  // namespace kvx::py
