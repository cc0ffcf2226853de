// The module's plain data: indices, coefficients, and the linear and quadratic records.
#pragma once

#include <cstdint>
#include <vector>

namespace kvx {

using Index = std::uint64_t;  ///< a variable index
using Coef = float;           ///< a coefficient; all coefficient arithmetic is single precision

using IndexList = std::vector<Index>;
using CoefList = std::vector<Coef>;
using IndexListList = std::vector<IndexList>;
using CoefListList = std::vector<CoefList>;

/// A linear expression: term k is coef_list[k] * x[index_list[k]]. Lengths are not enforced.
struct LinRecord {
    IndexList index_list;
    CoefList coef_list;
};

/// A quadratic expression in row-list form: entry j of row k is
/// coef_list_list[k][j] * x[index_list[k]] * x[index_list_list[k][j]]. No shape is enforced.
struct QuadRecord {
    IndexList index_list;
    IndexListList index_list_list;
    CoefListList coef_list_list;
};

}  // namespace kvx
