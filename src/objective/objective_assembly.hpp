// Rewriting an objective over variables as a quadratic expression over their weighted binary slots.
#pragma once

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// Variable v stands for x_v = r_v + sum_b w_v[b] * slot(s(v) + b), with s(v) = index_binindptr[v],
/// w_v = variable_A[v] and r_v = variable_range[v][0]. Merges the rows of `quad` with the positions
/// of `lin` by variable and emits, for each, new rows over slots (one row per slot; index_list[k] is
/// the first column of row k); nothing is combined or sorted. Offsets enter the diagonal terms of
/// quadratic-only rows and the off-diagonal terms; constants are dropped.
/// Fails with the bounds message at the first missing position, in the order of the merge.
/// Cost: one pass over both parts; output size n*(n+1)/2 per diagonal term, n_Q*(n_P+1)+n_P per
/// off-diagonal term and n per linear position. Every operation is in the coefficient type C.
template <class C>
Result<BasicQuadRecord<C>> obj_bin(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>& lin,
                                   const IndexList& index_binindptr, const Jagged<C>& variable_A,
                                   const Jagged<C>& variable_range);

}  // namespace kvx
