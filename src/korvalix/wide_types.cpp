// The classes Lin64 and Quad64: korvalixfunc's own class templates over double records.
#include "korvalix/wide_types.hpp"

#include "lib/expression_types.hpp"

namespace kvx::py {

namespace {

// Compile-time parameter of LinClass: no object of it is made here, and its static members supply
// the record type and the texts in which Lin64 differs from other instantiations.
struct Lin64Description {
    using Record = Lin64Record;
    static constexpr char type_name[] = "korvalix._arrays.Lin64";
    static constexpr char new_name[] = "Lin64.__new__()";
    static constexpr char append_name[] = "Lin64.append()";
    // The first line, up to the "--" and blank line, follows CPython's signature convention: it is
    // split off as __text_signature__, and help() shows the rest. Changing that separator would
    // leave the signature inside the visible text.
    static constexpr char append_doc[] =
        "append($self, index, a)\n--\n\n"
        "Appends the term a * x[index], a kept as float64.\n\n"
        "Parameters\n----------\n"
        "index : int\n    The term's variable.\n"
        "a : float\n    Its coefficient.\n\n"
        "Examples\n--------\n"
        ">>> from korvalix.arrays import Lin64\n"
        ">>> lin = Lin64([], [])\n"
        ">>> lin.append(1, 0.1)\n"
        ">>> lin.coef_list\n"
        "[0.1]\n";
    // The example's 2**24 + 1 = 16777217 is the smallest positive integer a float32 cannot hold;
    // narrowed, it would read back as 16777216.0, so the output shows that the coefficients stay
    // double.
    static constexpr char doc[] =
        "Lin64(index_list, coef_list)\n--\n\n"
        "A linear expression with float64 coefficients: korvalixfunc.Lin's lists and append, the\n"
        "coefficients read and kept as float64 (not narrowed).\n\n"
        "Parameters\n----------\n"
        "index_list : sequence of int\n    The variable of each term, from 0 to 2**64 - 1.\n"
        "coef_list : sequence of float\n    The coefficient of each term.\n\n"
        "Examples\n--------\n"
        ">>> from korvalix.arrays import Lin64\n"
        ">>> lin = Lin64([0], [0.1])\n"
        ">>> lin.append(2, 2**24 + 1)\n"
        ">>> lin.index_list, lin.coef_list\n"
        "([0, 2], [0.1, 16777217.0])\n";
    static constexpr bool documented = true;
    // The entries carry no attribute names, so their order matters: index_list first, then
    // coef_list.
    static constexpr const char* attribute_docs[] = {"The variables of the terms (a new list).",
                                                     "The float64 coefficients of the terms (a new list)."};
};

// Holds just the null entry that ends a CPython method table, so a walk over it stops at once. It
// is not const because PyMethodDef* points to mutable entries.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

struct Quad64Description {
    using Record = Quad64Record;
    static constexpr char type_name[] = "korvalix._arrays.Quad64";
    static constexpr char new_name[] = "Quad64.__new__()";
    // The three lists run in parallel by row: in the example, row 0 pairs variable 0 with column 1
    // and coefficient 0.1, the term 0.1 * x[0] * x[1].
    static constexpr char doc[] =
        "Quad64(index_list, index_list_list, coef_list_list)\n--\n\n"
        "A quadratic expression with float64 coefficients: korvalixfunc.Quad's three lists, the\n"
        "coefficients read and kept as float64 (not narrowed).\n\n"
        "Parameters\n----------\n"
        "index_list : sequence of int\n    The row variable of each row.\n"
        "index_list_list : sequence of sequences of int\n    The column variables of each row.\n"
        "coef_list_list : sequence of sequences of float\n    The coefficients of each row.\n\n"
        "Examples\n--------\n"
        ">>> from korvalix.arrays import Quad64\n"
        ">>> q = Quad64([0], [[1]], [[0.1]])\n"
        ">>> q.index_list, q.index_list_list, q.coef_list_list\n"
        "([0], [[1]], [[0.1]])\n";
    static constexpr bool documented = true;
    static constexpr const char* attribute_docs[] = {"The row variables (a new list).",
                                                     "The column variables of each row (new lists).",
                                                     "The float64 coefficients of each row (new lists)."};
    static constexpr PyMethodDef* methods = no_methods;
};

using Lin64 = LinClass<Lin64Description>;
using Quad64 = QuadClass<Quad64Description>;

}  // namespace

PyTypeObject* lin64_type() { return Lin64::cell; }
PyTypeObject* quad64_type() { return Quad64::cell; }

// PyModule_AddObjectRef takes its own reference, so each Ref still drops the one it holds on
// return. If Quad64 fails, Lin64 stays in the module.
bool add_wide_types(PyObject* module) {
    Ref lin = Ref::steal(Lin64::create());
    if (!lin || PyModule_AddObjectRef(module, "Lin64", lin.get()) < 0) return false;
    Ref quad = Ref::steal(Quad64::create());
    return quad && PyModule_AddObjectRef(module, "Quad64", quad.get()) >= 0;
}

// Shared access lasts as long as `out`, so one instance may fill two arguments of a call (its
// access count goes 0, 1, 2), while take_exclusive on it fails until both are destroyed.
bool convert(PyObject* object, Lin64Arg& out) { return convert_instance(object, out, lin64_type(), "Lin64"); }
bool convert(PyObject* object, Quad64Arg& out) { return convert_instance(object, out, quad64_type(), "Quad64"); }

// `record` is an lvalue inside the body despite its && type, so std::move is needed to pass it on
// as movable.
Ref new_instance(Lin64Record&& record) {
    return Ref::steal(allocate_instance<Lin64Object>(lin64_type(), std::move(record)));
}
Ref new_instance(Quad64Record&& record) {
    return Ref::steal(allocate_instance<Quad64Object>(quad64_type(), std::move(record)));
}

}  // namespace kvx::py
