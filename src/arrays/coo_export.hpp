// Export of a quadratic record as coordinate arrays: keys ascending, equal keys summed.
#pragma once

#include "arrays/owned_array.hpp"
#include "core/failure.hpp"
#include "core/records.hpp"
#include "objective/export_dict.hpp"

namespace kvx {

/// Coordinate arrays of equal length, one entry per distinct key.
template <class C>
struct BasicCoordinates {
    OwnedArray<Index> row;
    OwnedArray<Index> col;
    OwnedArray<C> coef;
};
using Coordinates = BasicCoordinates<Coef>;

/// The terms (i, j) of the first len(quad.index_list) rows keyed by (index_list[i],
/// index_list_list[i][j]) and valued by coef_list_list[i][j], sorted by key; equal keys are summed
/// as a left fold in flat term order (row by row, then by position). The pairing and failures are
/// those of quad_todict without a label table: a missing row of index_list_list, then a term
/// without its coefficient (the lowest row named), then a missing row of coef_list_list.
/// O(m) when the flat terms are already in key order (as in every canonical record), O(m log m)
/// otherwise; both run on the worker pool.
template <class C>
Result<BasicCoordinates<C>> quad_to_coo(const BasicQuadRecord<C>& quad);

/// The export keyed by label pairs: row and col hold two labels per entry (row-major, m x 2), as
/// quad_todict's keys; built from quad_todict itself (table_length as there), so keys, sums and
/// failures are its own.
Result<Coordinates> quad_to_coo(const QuadRecord& quad, const IndexListList& binindex_index, std::size_t table_length);

}  // namespace kvx
