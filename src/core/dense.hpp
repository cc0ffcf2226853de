// The dense matrix of a quadratic record.
#pragma once

#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// The n x n matrix of a quadratic record with n rows, row-major: entry j of row k adds its
/// coefficient to cell (index_list[k], index_list_list[k][j]). A cell holds the float left fold of
/// its entries in processing order (row by row, entry by entry), the first taken as it is; untouched
/// cells are +0.0. Fails with the bounds message on a missing row, coefficient row or coefficient,
/// or a variable not below n, checked in that order per entry. Cost: n^2 memory plus the entries.
Result<std::vector<Coef>> todense(const QuadRecord& quad);

}  // namespace kvx
