// The square of a linear expression, row by input position.
#include "products/square.hpp"

#include <algorithm>
#include <new>

namespace kvx {

Status square_row_readable(std::size_t n, std::size_t m, std::size_t r) {
    // Row r reads c_r first, then c_{r+1} .. c_{n-1} in order.
    if (m < n) return out_of_bounds(m, std::max(m, r));
    return success();
}

std::vector<std::size_t> square_offsets(std::size_t n) {
    std::vector<std::size_t> offsets(n + 1);
    offsets[0] = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (__builtin_add_overflow(offsets[r], n - r, &offsets[r + 1])) throw std::bad_alloc();
    }
    return offsets;
}

void fill_square_row(const Index* index, const Coef* coef, std::size_t n, std::size_t r, Coef diagonal,
                     std::span<Index> columns, std::span<Coef> coefs) {
    std::copy(index + r, index + n, columns.data());
    Coef* out = coefs.data();
    out[0] = diagonal;
    const Coef twice = coef[r] + coef[r];
    for (std::size_t j = r + 1; j < n; ++j) out[j - r] = twice * coef[j];
}

Result<QuadRecord> pow_lin(const LinRecord& lin) {
    return square_rows(lin, [](Coef c) { return c * c; });
}

}  // namespace kvx
