// Multiplying coefficient lists, and the coefficients of linear and quadratic expressions, by a scalar.
#pragma once

#include <span>

#include "lib/failure.hpp"
#include "lib/records.hpp"

namespace kvx {

/// The two lists of a linear expression, read in place: a LinRecord, or one row of a QuadRecord.
/// It only borrows the lists, so it must not outlive them.
struct LinView {
    std::span<const Index> index_list;
    std::span<const Coef> coef_list;

    LinView(std::span<const Index> indices, std::span<const Coef> coefs) : index_list(indices), coef_list(coefs) {}
    LinView(const LinRecord& record) : index_list(record.index_list), coef_list(record.coef_list) {}
};

/// result[k] = coef_list[k] * a, each product rounded once to single precision; same length and
/// order. Runs on the worker pool when the list is long. Cannot fail. O(len).
Result<CoefList> times_coef_list(Coef a, std::span<const Coef> coef_list);

/// Every row scaled by times_coef_list, rows in order, each keeping its length (empty rows stay).
/// Rows and their entries are both spread over the worker pool when there is enough work. Cannot fail.
Result<CoefListList> times_coef_list_list(Coef a, const CoefListList& coef_list_list);

/// A copy of lin with every coefficient multiplied by a, including coefficients beyond the length
/// of index_list; the two lengths are kept as they are. Cannot fail.
Result<LinRecord> times_lin(Coef a, LinView lin);

/// A deep copy of quad with every coefficient multiplied by a; no shape is checked. Cannot fail.
Result<QuadRecord> times_quad(Coef a, const QuadRecord& quad);

}  // namespace kvx
