// The weighted sum of many quadratic records in one pass.
#pragma once

#include <span>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// The record that the left fold add_quad(...add_quad(add_quad(q0, q1, f0, f1), q2, 1, f2)...,
/// q_{k-1}, 1, f_{k-1}) returns, bit for bit (NaN matching NaN); times_quad(f0, q0) for k = 1, an
/// empty record for k = 0, add_quad itself for k = 2. quads and factors have the same length k.
/// For k > 2, when every operand that the fold reads is in row order (index_list and each row's
/// columns non-decreasing, one column and one coefficient list per row, one coefficient per
/// column), one k-way merge builds it: the rows of each row variable line up by their rank within
/// an operand, and within a row the columns by their rank within a run of equal columns, exactly
/// as the fold's pairwise merges pair them. Otherwise the fold itself runs, with its failures.
/// The merge costs O(R log k) for the R rows plus, per result row met by r operand rows of E
/// entries in all, O(r * E) for r <= 8 and O(E log E) beyond; the fold costs O(k * T) in the
/// total size T.
template <class C>
Result<BasicQuadRecord<C>> sum_quads(std::span<const BasicQuadRecord<C>* const> quads, std::span<const C> factors);

}  // namespace kvx
