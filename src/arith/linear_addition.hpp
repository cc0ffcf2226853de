// Weighted sum of two linear expressions by a merge of their index lists.
#pragma once

#include <type_traits>

#include "arith/scaling.hpp"
#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// a*lin + a_*lin_. Both factors zero: an empty record. One factor zero: the other operand scaled
/// by times_lin. Otherwise one forward walk over both index lists: a smaller index is taken next,
/// equal indices met together are combined to (c*a) + (c_*a_) and dropped when that is zero;
/// unsorted or repeated indices are walked as they come, not folded. The result is exactly that of
/// editing a copy of lin in place (inserting lin_'s terms in front, removing cancelled ones), which
/// also fixes where surplus coefficients of either operand end up.
/// Fails with "index out of bounds" when a coefficient the walk needs is missing, with the
/// positions that in-place editing would report. O(len(lin) + len(lin_)).
template <class C>
Result<BasicLinRecord<C>> add_lin(BasicLinView<C> lin, BasicLinView<C> lin_, std::type_identity_t<C> a,
                                  std::type_identity_t<C> a_);

/// The same sum appended behind what index_out and coef_out already hold (the rows of a quadratic
/// addition being built); the failures name positions within the appended part. On failure the
/// lists hold a partial row. Room is the caller's affair: nothing is reserved here.
template <class C, class IndexOut, class CoefOut>
Status append_add_lin(BasicLinView<C> lin, BasicLinView<C> lin_, std::type_identity_t<C> a, std::type_identity_t<C> a_,
                      IndexOut& index_out, CoefOut& coef_out);

}  // namespace kvx
