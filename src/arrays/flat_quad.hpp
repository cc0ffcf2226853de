// Building a quadratic record from flat rows: the one place that knows how a record stores its rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace kvx {

/// Row k has the row variable row_variables[k] and the columns and coefficients at positions
/// offsets[k] .. offsets[k + 1] of `columns` and `coefs`; offsets has one entry more than there are
/// rows, from 0 to the number of entries.
using Offsets = std::vector<std::size_t>;

/// The record holding these rows (row variables taken over, the flat lists copied once into the
/// record's jagged storage).
inline QuadRecord quad_from_flat(IndexList row_variables, IndexList columns, CoefList coefs, Offsets offsets) {
    QuadRecord out;
    out.index_list = std::move(row_variables);
    out.index_list_list = IndexListList::with_offsets(offsets);
    std::copy(columns.begin(), columns.end(), out.index_list_list.values().begin());
    columns = IndexList();
    out.coef_list_list = CoefListList::with_offsets(offsets);
    std::copy(coefs.begin(), coefs.end(), out.coef_list_list.values().begin());
    return out;
}

}  // namespace kvx
