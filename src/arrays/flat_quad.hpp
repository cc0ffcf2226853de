// Building a quadratic record from flat rows: the one place that knows how a record stores its rows.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "lib/records.hpp"

namespace kvx {

/// Row k has the row variable row_variables[k] and the columns and coefficients at positions
/// offsets[k] .. offsets[k + 1] of `columns` and `coefs`; offsets has one entry more than there are
/// rows, from 0 to the number of entries.
using Offsets = std::vector<std::size_t>;

/// The record holding these rows (the flat lists are taken over).
inline QuadRecord quad_from_flat(IndexList row_variables, IndexList columns, CoefList coefs, Offsets offsets) {
    QuadRecord out;
    const std::size_t rows = row_variables.size();
    out.index_list = std::move(row_variables);
    out.index_list_list.resize(rows);
    out.coef_list_list.resize(rows);
    for (std::size_t k = 0; k < rows; ++k) {
        out.index_list_list[k].assign(columns.begin() + offsets[k], columns.begin() + offsets[k + 1]);
        out.coef_list_list[k].assign(coefs.begin() + offsets[k], coefs.begin() + offsets[k + 1]);
    }
    return out;
}

}  // namespace kvx
