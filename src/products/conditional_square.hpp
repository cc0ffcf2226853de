// The square of a linear expression shifted by a constant, expanded for binary variables.
#pragma once

#include <type_traits>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// (L + c)^2 for binary variables, without the constant c*c: the rows of pow_lin(lin), with the
/// diagonal of row i being c_i * ((c + c) + c_i), each operation in the coefficient type C. Fails
/// when coef_list is shorter than index_list. Cost: n(n+1)/2 entries, on the calling thread.
template <class C>
Result<BasicQuadRecord<C>> pow_cond_bin(const BasicLinRecord<C>& lin, std::type_identity_t<C> c);

}  // namespace kvx
