// Weighted sum of two quadratic expressions by a merge of their rows.
#pragma once

#include <type_traits>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// a*quad + a_*quad_. Both factors zero, or both index lists empty: an empty record. a zero or quad
/// empty: times_quad(a_, quad_); a_ zero or quad_ empty: times_quad(a, quad). Otherwise one forward
/// walk over both index lists: a row met in one operand only is carried over with its coefficients
/// scaled by that operand's factor, two rows with the same row variable met together are combined
/// by add_lin. Rows are never dropped. The result is exactly that of editing a copy of quad in
/// place (inserting quad_'s rows in front), which also fixes where surplus rows of quad end up
/// (last, unscaled) and what row lists shorter than index_list do.
/// Fails with "index out of bounds" for a missing row or coefficient, with "insertion index"
/// for a row inserted past the end of a short index_list_list, and with add_lin's failures for a
/// combined row. O(total size of both operands).
template <class C>
Result<BasicQuadRecord<C>> add_quad(const BasicQuadRecord<C>& quad, const BasicQuadRecord<C>& quad_,
                                    std::type_identity_t<C> a, std::type_identity_t<C> a_);

}  // namespace kvx
