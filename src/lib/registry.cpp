// The module functions in the order they are registered (and listed in __all__): one row each,
// naming the function, its implementation and its parameters.
#include "lib/registry.hpp"

#include "lib/entries_arith.hpp"
#include "lib/entries_objective.hpp"
#include "lib/entries_products.hpp"
#include "lib/entry.hpp"

namespace kvx::py {

std::span<PyMethodDef> module_functions() {
    using namespace entries;
    static PyMethodDef table[] = {
        Function<"pow_lin_parallel", &pow_lin_parallel, "lin">::def(),
        Function<"pow_lin", &pow_lin, "lin">::def(),
        Function<"pow_cond_bin", &pow_cond_bin, "lin", "c">::def(),
        Function<"obj_bin", &obj_bin, "quad", "lin", "index_binindptr", "variable_A", "variable_range">::def(),
        Function<"where_list", &where_list, "index_list", "index">::def(),
        Function<"prod_lin", &prod_lin, "lin", "lin_">::def(),
        Function<"times_coef_list", &times_coef_list, "a", "coef_list">::def(),
        Function<"times_lin", &times_lin, "a", "lin">::def(),
        Function<"times_coef_list_list", &times_coef_list_list, "a", "coef_list_list">::def(),
        Function<"times_quad", &times_quad, "a", "quad">::def(),
        Function<"add_lin", &add_lin, "lin", "lin_", "a", "a_">::def(),
        Function<"add_quad", &add_quad, "quad", "quad_", "a", "a_">::def(),
        Function<"quad_todict", &quad_todict, "qubo", "binindex_index">::def(),
        {nullptr, nullptr, 0, nullptr},  // end of the table
    };
    return {table, sizeof(table) / sizeof(table[0]) - 1};
}

}  // namespace kvx::py
