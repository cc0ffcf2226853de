// The functions of korvalix._arrays in the order they are registered: one row each, naming the
// function, its implementation and its parameters (whose C++ types give their kinds).
#include "korvalix/documented_function.hpp"
#include "korvalix/entries.hpp"
#include "korvalix/kernel64_docs.hpp"
#include "korvalix/model_entries.hpp"
#include "korvalix/sampling_entries.hpp"
#include "lib/entry.hpp"

namespace kvx::py {

// Supplies the tables from which the module's initialisation registers its Python functions, one
// table per group of entries. Each row ties a Python name to an implementation and to the names of
// its parameters, listed in the order of the C++ parameters. initialise in module.cpp passes the
// three tables to PyModule_AddFunctions one after the other. A new function needs its row above
// the closing null row, since reading stops there.
PyMethodDef* arrays_functions() {
    using namespace arrays_entries;
    // Static storage is required: the function objects Python creates keep pointing at their rows
    // for as long as they exist.
    static PyMethodDef table[] = {
        Function<"quad_from_coo", &quad_from_coo, "row", "col", "coef">::def(),
        Function<"quad_to_coo", &quad_to_coo, "quad", "binindex_index">::def(),
        Function<"lin_to_arrays", &lin_to_arrays, "lin">::def(),
        Function<"sum_quads", &sum_quads, "quads", "factors">::def(),
        Function<"energies", &energies, "quad", "samples", "lin", "offset">::def(),
        Function<"linear_forms", &linear_forms, "samples", "index", "coef", "starts">::def(),
        Function<"prod_lin", &prod_lin, "lin", "lin_">::def(),
        Function<"quad64_from_coo", &quad64_from_coo, "row", "col", "coef">::def(),
        Function<"quad64_to_coo", &quad64_to_coo, "quad">::def(),
        Function<"lin64_to_arrays", &lin64_to_arrays, "lin">::def(),
        Function<"sum_quads64", &sum_quads64, "quads", "factors">::def(),
        Function<"energies64", &energies64, "quad", "samples", "lin", "offset">::def(),
        Function<"prod_lin64", &prod_lin64, "lin", "lin_">::def(),
        DocumentedFunction<"add_lin64", &add_lin64, kernel64_docs::add_lin64, "lin", "lin_", "a", "a_">::def(),
        DocumentedFunction<"add_quad64", &add_quad64, kernel64_docs::add_quad64, "quad", "quad_", "a", "a_">::def(),
        DocumentedFunction<"times_lin64", &times_lin64, kernel64_docs::times_lin64, "a", "lin">::def(),
        DocumentedFunction<"times_quad64", &times_quad64, kernel64_docs::times_quad64, "a", "quad">::def(),
        DocumentedFunction<"pow_lin64", &pow_lin64, kernel64_docs::pow_lin64, "lin">::def(),
        DocumentedFunction<"pow_cond_bin64", &pow_cond_bin64, kernel64_docs::pow_cond_bin64, "lin", "c">::def(),
        DocumentedFunction<"obj_bin64", &obj_bin64, kernel64_docs::obj_bin64, "quad", "lin", "index_binindptr",
                           "variable_A", "variable_range">::def(),
        DocumentedFunction<"quad64_todict", &quad64_todict, kernel64_docs::quad64_todict, "qubo",
                           "binindex_index">::def(),
        {nullptr, nullptr, 0, nullptr},  // end of the table
    };
    // Only a pointer is returned, without a length, so the null row is what bounds the table for
    // its reader.
    return table;
}

// The float64 forms repeat the parameter names of their float32 counterparts, so a caller can
// switch precision by the function name alone.
PyMethodDef* model_functions() {
    using namespace model_entries;
    // coef_check has a single row because its NumberSpan parameter accepts either precision, while
    // the other coefficient functions need a second row ending in 64.
    static PyMethodDef table[] = {
        Function<"lin_to_diagonal_quad", &lin_to_diagonal_quad, "lin">::def(),
        Function<"lin_size", &lin_size, "lin">::def(),
        Function<"quad_sizes", &quad_sizes, "quad">::def(),
        Function<"quad_to_flat", &quad_to_flat, "quad">::def(),
        Function<"quad_from_flat", &quad_from_flat, "rows", "offsets", "columns", "coefs", "limit">::def(),
        Function<"split_qubo", &split_qubo, "row", "col", "coef", "num_variables">::def(),
        DocumentedFunction<"coef_check", &coef_check, coef_check_doc, "row", "col", "coef", "num_variables">::def(),
        Function<"lin64_to_diagonal_quad", &lin64_to_diagonal_quad, "lin">::def(),
        Function<"lin64_size", &lin64_size, "lin">::def(),
        Function<"quad64_sizes", &quad64_sizes, "quad">::def(),
        Function<"quad64_to_flat", &quad64_to_flat, "quad">::def(),
        Function<"quad64_from_flat", &quad64_from_flat, "rows", "offsets", "columns", "coefs", "limit">::def(),
        Function<"split_qubo64", &split_qubo64, "row", "col", "coef", "num_variables">::def(),
        {nullptr, nullptr, 0, nullptr},  // end of the table
    };
    return table;
}

PyMethodDef* sampling_functions() {
    using namespace sampling_entries;
    static PyMethodDef table[] = {
        {"worker_threads", worker_threads, METH_NOARGS,
         "worker_threads()\n--\n\nThe size of the worker pool (KORVALIXFUNC_NUM_THREADS, or the hardware threads)."},
        Function<"sampler_graph", &sampler_graph, "num_variables", "row", "col", "coef", "offset">::def(),
        Function<"start_sampling", &start_sampling, "graph", "method", "seed", "first_read", "num_reads", "betas",
                 "polish", "iterations", "tenure", "restart_after", "free", "group_starts", "group_members",
                 "grid_size", "grid", "initial", "time_limit", "target", "threads", "group_ones",
                 "replicas">::def(),
        {nullptr, nullptr, 0, nullptr},  // end of the table
    };
    return table;
}

}  // namespace kvx::py
