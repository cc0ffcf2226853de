// Entry points of korvalix._arrays for the modelling layer's single passes: a Lin as a diagonal
// Quad, sizes, a Quad as flat arrays and back (for pickling), a QUBO split for dimod.
#include "korvalix/model_entries.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "arrays/model_passes.hpp"
#include "korvalix/buffer_object.hpp"
#include "korvalix/fast_entry.hpp"
#include "korvalix/inputs.hpp"
#include "lib/access.hpp"
#include "lib/buffer_view.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/results.hpp"

namespace kvx::py {

namespace {

/// A new tuple taking over the items; empty with an exception set when any is empty.
template <class... Items>
Ref new_tuple(Items&&... items) {
    if (!(static_cast<bool>(items) && ...)) return Ref();
    return Ref::steal(PyTuple_Pack(sizeof...(Items), items.get()...));
}

/// A one-dimensional array argument read in place when it is a contiguous, aligned buffer of T in
/// native order (a pickled state's arrays), and through read_index_array / read_coef_array
/// otherwise.
template <class T>
class ArrayArg {
public:
    bool read(PyObject* object, const char* name) {
        if (PyObject_CheckBuffer(object) && view_.take(object)) {
            const Py_buffer& b = view_.get();
            if (b.ndim == 1 && b.itemsize == sizeof(T) && native_format(b.format) &&
                (b.strides == nullptr || b.strides[0] == b.itemsize) &&
                reinterpret_cast<std::uintptr_t>(b.buf) % alignof(T) == 0) {
                values_ = {static_cast<const T*>(b.buf), static_cast<std::size_t>(b.shape[0])};
                return true;
            }
            view_.release();
        }
        bool read = false;
        if constexpr (std::is_same_v<T, Index>) {
            read = read_index_array(object, name, copy_);
        } else {
            read = read_coef_array(object, name, copy_);
        }
        values_ = copy_;
        return read;
    }
    std::span<const T> values() const { return values_; }

private:
    static bool native_format(const char* format) {
        if (format == nullptr) return false;
        if (*format == '@' || *format == '=') ++format;  // '=' is native too on this byte order only
        if constexpr (std::is_same_v<T, Index>) {
            return std::strcmp(format, "Q") == 0 || std::strcmp(format, "L") == 0;
        } else {
            return std::strcmp(format, "f") == 0;
        }
    }

    BufferView view_;
    std::vector<T> copy_;
    std::span<const T> values_;
};

PyObject* raise_refusal(const Refusal& refusal) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", refusal.argument, refusal.detail.c_str());
    return nullptr;
}

PyObject* lin_to_diagonal_quad_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"lin"};
        PyObject* slots[1] = {};
        if (!match("lin_to_diagonal_quad()", params, args, nargs, kwnames, slots)) return nullptr;
        LinArg lin;
        if (!convert_argument(slots[0], "lin", lin)) return nullptr;
        const LinRecord& record = lin.record();
        if (record.coef_list.size() != record.index_list.size()) {
            PyErr_Format(PyExc_ValueError, "argument 'lin': %zu coefficients for %zu indices",
                         record.coef_list.size(), record.index_list.size());
            return nullptr;
        }
        return new_quad(lin_as_diagonal(record)).release();
    });
}

PyObject* lin_size_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"lin"};
        PyObject* slots[1] = {};
        if (!match("lin_size()", params, args, nargs, kwnames, slots)) return nullptr;
        LinArg lin;
        if (!convert_argument(slots[0], "lin", lin)) return nullptr;
        return PyLong_FromSize_t(lin.record().index_list.size());
    });
}

PyObject* quad_sizes_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"quad"};
        PyObject* slots[1] = {};
        if (!match("quad_sizes()", params, args, nargs, kwnames, slots)) return nullptr;
        QuadArg quad;
        if (!convert_argument(slots[0], "quad", quad)) return nullptr;
        const QuadSizes sizes = quad_sizes(quad.record());
        return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(sizes.rows), static_cast<Py_ssize_t>(sizes.columns),
                             static_cast<Py_ssize_t>(sizes.coefs));
    });
}

/// A new bytes object holding a copy of the values.
template <class T>
Ref new_bytes(std::span<const T> values) {
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size_bytes())));
    if (out) copy_values(values, reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())));
    return out;
}

PyObject* quad_to_flat_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"quad"};
        PyObject* slots[1] = {};
        if (!match("quad_to_flat()", params, args, nargs, kwnames, slots)) return nullptr;
        QuadArg quad;
        if (!convert_argument(slots[0], "quad", quad)) return nullptr;
        const std::optional<FlatQuadView> flat = flat_view(quad.record());
        if (!flat) return Py_NewRef(Py_None);
        // bytes, the form a pickle writes and reads back without a conversion
        return new_tuple(new_bytes(flat->rows), new_bytes(flat->offsets), new_bytes(flat->columns),
                         new_bytes(flat->coefs))
            .release();
    });
}

PyObject* quad_from_flat_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 5> params{"rows", "offsets", "columns", "coefs", "limit"};
        PyObject* slots[5] = {};
        if (!match("quad_from_flat()", params, args, nargs, kwnames, slots)) return nullptr;
        ArrayArg<Index> rows, offsets, columns;
        ArrayArg<Coef> coefs;
        if (!rows.read(slots[0], "rows") || !offsets.read(slots[1], "offsets") ||
            !columns.read(slots[2], "columns") || !coefs.read(slots[3], "coefs")) {
            return nullptr;
        }
        std::optional<Index> limit;
        if (slots[4] != Py_None) {
            Index value = 0;
            if (!convert_argument(slots[4], "limit", value)) return nullptr;
            limit = value;
        }
        Checked<QuadRecord> built =
            quad_from_flat_view({rows.values(), offsets.values(), columns.values(), coefs.values()}, limit);
        if (const auto* refused = std::get_if<Refusal>(&built)) return raise_refusal(*refused);
        return new_quad(std::get<QuadRecord>(std::move(built))).release();
    });
}

PyObject* split_qubo_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> params{"row", "col", "coef", "num_variables"};
        PyObject* slots[4] = {};
        if (!match("split_qubo()", params, args, nargs, kwnames, slots)) return nullptr;
        ArrayArg<Index> row, col;
        ArrayArg<Coef> coef;
        if (!row.read(slots[0], "row") || !col.read(slots[1], "col") || !coef.read(slots[2], "coef")) return nullptr;
        Index n = 0;
        if (!convert_argument(slots[3], "num_variables", n)) return nullptr;
        Checked<SplitQubo> split = split_qubo(row.values(), col.values(), coef.values(), static_cast<std::size_t>(n));
        if (const auto* refused = std::get_if<Refusal>(&split)) return raise_refusal(*refused);
        SplitQubo& out = std::get<SplitQubo>(split);
        // The indices are below n: their uint64 storage is exported as int64 ("q").
        return new_tuple(new_buffer(std::move(out.linear), "d"), new_buffer(std::move(out.rows), "q"),
                         new_buffer(std::move(out.cols), "q"), new_buffer(std::move(out.coefs), "d"))
            .release();
    });
}

constexpr int fast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"lin_to_diagonal_quad", as_method(lin_to_diagonal_quad_entry), fast, "lin_to_diagonal_quad(lin)\n--\n\n"},
    {"lin_size", as_method(lin_size_entry), fast, "lin_size(lin)\n--\n\n"},
    {"quad_sizes", as_method(quad_sizes_entry), fast, "quad_sizes(quad)\n--\n\n"},
    {"quad_to_flat", as_method(quad_to_flat_entry), fast, "quad_to_flat(quad)\n--\n\n"},
    {"quad_from_flat", as_method(quad_from_flat_entry), fast,
     "quad_from_flat(rows, offsets, columns, coefs, limit)\n--\n\n"},
    {"split_qubo", as_method(split_qubo_entry), fast, "split_qubo(row, col, coef, num_variables)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* model_functions() { return functions; }

}  // namespace kvx::py
