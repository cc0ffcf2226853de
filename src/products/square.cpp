// The square of a linear expression, row by input position.
#include "products/square.hpp"

#include <algorithm>
#include <new>

namespace kvx {

// Builds the square of a linear expression as triangular rows: the length check comes first, the
// offsets then size the storage, and row r pairs term r with itself and later terms only.
Status square_row_readable(std::size_t n, std::size_t m, std::size_t r) {
    // Row r reads c_r first, then c_{r+1} .. c_{n-1} in order.
    if (m < n) return out_of_bounds(m, std::max(m, r));
    return success();
}

std::vector<std::size_t> square_offsets(std::size_t n) {
    std::vector<std::size_t> offsets(n + 1);
    offsets[0] = 0;
    for (std::size_t r = 0; r < n; ++r) {
        // For n = 3 the offsets are 0, 3, 5, 6; a total too large for size_t throws like a failed
        // allocation instead of wrapping to a small size.
        if (__builtin_add_overflow(offsets[r], n - r, &offsets[r + 1])) throw std::bad_alloc();
    }
    return offsets;
}

template <class C>
void fill_square_row(const Index* index, const C* coef, std::size_t n, std::size_t r, std::type_identity_t<C> diagonal,
                     std::span<Index> columns, std::span<C> coefs) {
    std::copy(index + r, index + n, columns.data());
    C* out = coefs.data();
    out[0] = diagonal;
    // A pair of different positions arises in both orders, hence the doubling: coefficients 2, 3
    // give row 0 as 4, 12 and row 1 as 9.
    const C twice = coef[r] + coef[r];
    for (std::size_t j = r + 1; j < n; ++j) out[j - r] = twice * coef[j];
}

template <class C>
Result<BasicQuadRecord<C>> pow_lin(const BasicLinRecord<C>& lin) {
    return square_rows(lin, [](C c) { return c * c; });
}

#define KVX_SQUARE(C)                                                                                   \
    template void fill_square_row<C>(const Index*, const C*, std::size_t, std::size_t, C, std::span<Index>, \
                                     std::span<C>);                                                     \
    template Result<BasicQuadRecord<C>> pow_lin(const BasicLinRecord<C>&);
KVX_SQUARE(Coef)
KVX_SQUARE(Coef64)
#undef KVX_SQUARE

}  // namespace kvx
