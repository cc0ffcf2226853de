// A quadratic record from coordinate triples (row variable, column variable, coefficient).
#pragma once

#include <span>

#include "core/records.hpp"

namespace kvx {

/// One row per distinct row variable, ascending; within a row the entries sorted by column, equal
/// columns in input order. Entries are neither summed nor dropped. rows, cols and coefs have the
/// same length m. Cannot fail (allocation aside). O(m + largest row variable) when the row
/// variables are dense enough for a counting sort, O(m log m) otherwise; presorted input is one pass.
template <class C>
BasicQuadRecord<C> quad_from_coo(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs);

}  // namespace kvx
