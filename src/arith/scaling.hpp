// Multiplying coefficient lists, and the coefficients of linear and quadratic expressions, by a scalar.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "core/records.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

/// scale_into for lists long enough to share out over the worker pool.
template <class C>
void scale_into_parallel(C a, std::span<const C> in, std::span<C> out);

/// out[k] = in[k] * a for every k (out holds in.size() entries), each product rounded once to
/// the coefficient type. Runs on the worker pool when the list is long. O(len).
template <class C>
inline void scale_into(std::type_identity_t<C> a, std::span<const C> in, std::span<C> out) {
    if (in.size() > cheap_grain) return scale_into_parallel<C>(a, in, out);
    const C* source = in.data();
    C* target = out.data();
    for (std::size_t k = 0; k < in.size(); ++k) target[k] = source[k] * a;
}
inline void scale_into(Coef a, std::span<const Coef> in, std::span<Coef> out) { scale_into<Coef>(a, in, out); }

/// result[k] = coef_list[k] * a; same length and order. O(len).
template <class C>
std::vector<C> times_coef_list(std::type_identity_t<C> a, std::span<const C> coef_list);
inline CoefList times_coef_list(Coef a, std::span<const Coef> coef_list) { return times_coef_list<Coef>(a, coef_list); }

/// Every row scaled as by times_coef_list, rows in order, each keeping its length (empty rows
/// stay). Rows sit back to back, so this is one scaling of all values, spread over the worker pool
/// when there are many. O(total size).
template <class C>
Jagged<C> times_coef_list_list(std::type_identity_t<C> a, const Jagged<C>& coef_list_list);

/// A copy of lin with every coefficient multiplied by a, including coefficients beyond the length
/// of index_list; the two lengths are kept as they are.
template <class C>
BasicLinRecord<C> times_lin(std::type_identity_t<C> a, BasicLinView<C> lin);

/// A deep copy of quad with every coefficient multiplied by a; no shape is checked.
template <class C>
BasicQuadRecord<C> times_quad(std::type_identity_t<C> a, const BasicQuadRecord<C>& quad);

}  // namespace kvx
