// The square of a linear expression, row by input position.
#include "products/square.hpp"

#include <algorithm>

namespace kvx {

Status square_row_readable(std::size_t n, std::size_t m, std::size_t r) {
    // Row r reads c_r first, then c_{r+1} .. c_{n-1} in order.
    if (m < n) return out_of_bounds(m, std::max(m, r));
    return success();
}

void fill_square_row(const Index* index, const Coef* coef, std::size_t n, std::size_t r, Coef diagonal,
                     IndexList& columns, CoefList& coefs) {
    columns.assign(index + r, index + n);
    coefs.resize(n - r);
    Coef* out = coefs.data();
    out[0] = diagonal;
    const Coef twice = coef[r] + coef[r];
    for (std::size_t j = r + 1; j < n; ++j) out[j - r] = twice * coef[j];
}

Result<QuadRecord> pow_lin(const LinRecord& lin) {
    const std::size_t n = lin.index_list.size();
    if (Status readable = square_row_readable(n, lin.coef_list.size(), 0); !readable) {
        return std::move(readable).failure();
    }
    QuadRecord square;
    square.index_list = lin.index_list;
    square.index_list_list.resize(n);
    square.coef_list_list.resize(n);
    const Index* index = lin.index_list.data();
    const Coef* coef = lin.coef_list.data();
    for (std::size_t r = 0; r < n; ++r) {
        fill_square_row(index, coef, n, r, coef[r] * coef[r], square.index_list_list[r], square.coef_list_list[r]);
    }
    return square;
}

}  // namespace kvx
