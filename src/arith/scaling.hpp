// Multiplying coefficient lists, and the coefficients of linear and quadratic expressions, by a scalar.
#pragma once

#include <span>

#include "core/records.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

/// scale_into for lists long enough to share out over the worker pool.
void scale_into_parallel(Coef a, std::span<const Coef> in, std::span<Coef> out);

/// out[k] = in[k] * a for every k (out holds in.size() entries), each product rounded once to
/// single precision. Runs on the worker pool when the list is long. O(len).
inline void scale_into(Coef a, std::span<const Coef> in, std::span<Coef> out) {
    if (in.size() > cheap_grain) return scale_into_parallel(a, in, out);
    const Coef* source = in.data();
    Coef* target = out.data();
    for (std::size_t k = 0; k < in.size(); ++k) target[k] = source[k] * a;
}

/// result[k] = coef_list[k] * a; same length and order. O(len).
CoefList times_coef_list(Coef a, std::span<const Coef> coef_list);

/// Every row scaled as by times_coef_list, rows in order, each keeping its length (empty rows
/// stay). Rows sit back to back, so this is one scaling of all values, spread over the worker pool
/// when there are many. O(total size).
CoefListList times_coef_list_list(Coef a, const CoefListList& coef_list_list);

/// A copy of lin with every coefficient multiplied by a, including coefficients beyond the length
/// of index_list; the two lengths are kept as they are.
LinRecord times_lin(Coef a, LinView lin);

/// A deep copy of quad with every coefficient multiplied by a; no shape is checked.
QuadRecord times_quad(Coef a, const QuadRecord& quad);

}  // namespace kvx
