// The pairing of a record's terms with their coefficients.
#include "objective/term_walk.hpp"

namespace kvx {

// Past the shortcut for ordered records, only lengths are compared, so surplus rows and surplus
// coefficients pass.
template <class C>
Status check_pairing(const BasicQuadRecord<C>& quad) {
    if (known_rows_in_order(quad)) return success();  // every row has its columns' coefficients
    const std::size_t rows = quad.index_list.size();
    const std::size_t column_rows = quad.index_list_list.size();
    const std::size_t coef_rows = quad.coef_list_list.size();
    if (column_rows < rows) return out_of_bounds(column_rows, column_rows);
    // Clipped so that the loop never asks coef_list_list for a row it lacks.
    const std::size_t valued_rows = std::min(rows, coef_rows);
    for (std::size_t i = 0; i < valued_rows; ++i) {
        const std::size_t have = quad.coef_list_list.row_size(i);
        // Three columns with two coefficients report index 2 for length 2, the first position left
        // unpaired.
        if (have < quad.index_list_list.row_size(i)) return out_of_bounds(have, have);
    }
    // Reached even when the missing row has no columns.
    if (valued_rows < rows) return out_of_bounds(coef_rows, coef_rows);
    return success();
}

template Status check_pairing(const QuadRecord&);
template Status check_pairing(const Quad64Record&);

}  // namespace kvx
