// The square of a linear expression, and the row builder that every square shares.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// Checks that a coefficient list of length m covers what row r of an n-term square reads
/// (positions r .. n-1); otherwise fails naming the first missing position it would read.
Status square_row_readable(std::size_t n, std::size_t m, std::size_t r);

/// The offsets of the n rows of an n-term square: row r holds n - r entries.
std::vector<std::size_t> square_offsets(std::size_t n);

/// Fills the slices `columns` and `coefs` (n - r entries each) with row r of the square of the n
/// terms (index[k], coef[k]): columns index[r .. n), coefficients `diagonal` then
/// (c_r + c_r) * c_j for j = r+1 .. n-1, each operation in the coefficient type C. Requires r < n
/// and that coef holds n entries.
template <class C>
void fill_square_row(const Index* index, const C* coef, std::size_t n, std::size_t r, std::type_identity_t<C> diagonal,
                     std::span<Index> columns, std::span<C> coefs);

/// The rows of the square of lin, row r's first coefficient being diagonal(c_r) and the others
/// (c_r + c_r) * c_j. Fails, before allocating anything, when coef_list is shorter than index_list.
template <class C, class Diagonal>
Result<BasicQuadRecord<C>> square_rows(const BasicLinRecord<C>& lin, Diagonal diagonal) {
    const std::size_t n = lin.index_list.size();
    if (Status readable = square_row_readable(n, lin.coef_list.size(), 0); !readable) {
        return std::move(readable).failure();
    }
    BasicQuadRecord<C> square;
    square.index_list = lin.index_list;
    if (n == 0) return square;
    square.index_list_list = IndexListList::with_offsets(square_offsets(n));
    square.coef_list_list = Jagged<C>::with_offsets(square_offsets(n));
    const Index* index = lin.index_list.data();
    const C* coef = lin.coef_list.data();
    for (std::size_t r = 0; r < n; ++r) {
        fill_square_row<C>(index, coef, n, r, diagonal(coef[r]), square.index_list_list.row(r),
                           square.coef_list_list.row(r));
    }
    return square;
}

/// The square L*L of lin as n rows, row i for input position i: columns index_list[i .. n),
/// coefficients c_i*c_i then (c_i + c_i)*c_j. Fails when coef_list is shorter than index_list.
/// Cost: n(n+1)/2 entries, on the calling thread.
template <class C>
Result<BasicQuadRecord<C>> pow_lin(const BasicLinRecord<C>& lin);

}  // namespace kvx
