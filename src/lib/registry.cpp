// The module functions in the order they are registered (and listed in __all__).
#include "lib/registry.hpp"

#include "lib/functions.hpp"

namespace kvx::py {

std::span<PyMethodDef* const> module_functions() {
    // Registration order: pow_lin_parallel, pow_lin, pow_cond_bin, obj_bin, where_list, prod_lin,
    // times_coef_list, times_lin, times_coef_list_list, times_quad, add_lin, add_quad, quad_todict.
    static PyMethodDef* const table[] = {
        &pow_lin_parallel_def,
        &pow_lin_def,
        &pow_cond_bin_def,
        &obj_bin_def,
        &where_list_def,
        &prod_lin_def,
        &times_coef_list_def,
        &times_lin_def,
        &times_coef_list_list_def,
        &times_quad_def,
        &add_lin_def,
        &add_quad_def,
        &quad_todict_def,
        nullptr,  // end of the table
    };
    return {table, sizeof(table) / sizeof(table[0]) - 1};
}

}  // namespace kvx::py
