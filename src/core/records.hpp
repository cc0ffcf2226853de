// The module's plain data: indices, coefficients, and the linear and quadratic records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/jagged.hpp"

namespace kvx {

using Index = std::uint64_t;  ///< a variable index
using Coef = float;           ///< a coefficient; all coefficient arithmetic is single precision

using IndexList = std::vector<Index>;
using CoefList = std::vector<Coef>;
/// Lists of lists, as jagged arrays: row k is a span over the flat values.
using IndexListList = Jagged<Index>;
using CoefListList = Jagged<Coef>;

/// A linear expression: term k is coef_list[k] * x[index_list[k]]. Lengths are not enforced.
struct LinRecord {
    IndexList index_list;
    CoefList coef_list;
};

/// A quadratic expression in row-list form: entry j of row k is
/// coef_list_list[k][j] * x[index_list[k]] * x[index_list_list[k][j]]. No shape is enforced: the
/// two jagged arrays are independent, and either may hold more or fewer rows than index_list.
struct QuadRecord {
    IndexList index_list;
    IndexListList index_list_list;
    CoefListList coef_list_list;
};

/// The two lists of a linear expression, read in place: a LinRecord, or one row of a QuadRecord.
/// It only borrows the lists, so it must not outlive them.
struct LinView {
    std::span<const Index> index_list;
    std::span<const Coef> coef_list;

    LinView(std::span<const Index> indices, std::span<const Coef> coefs) : index_list(indices), coef_list(coefs) {}
    LinView(const LinRecord& record) : index_list(record.index_list), coef_list(record.coef_list) {}
};

}  // namespace kvx
