// Single passes over records for the modelling layer: a Lin as a diagonal Quad, sizes, a Quad as
// flat arrays and back, and a QUBO's coordinates split into a linear vector and couplings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "arrays/owned_array.hpp"
#include "core/records.hpp"

namespace kvx {

/// Why an input was refused: the argument at fault and what is wrong with it. A caller's mistake,
/// not a failure of the computation, so it is returned rather than reported.
struct Refusal {
    const char* argument;
    std::string detail;
};

/// A value, or the refusal of the input.
template <class T>
using Checked = std::variant<T, Refusal>;

/// The terms of `lin` as a diagonal quadratic record: the very record that
/// quad_from_coo(index, index, coef) gives (one row per distinct index, ascending; repeated
/// indices kept as repeated entries in input order, none summed). index_list and coef_list have
/// the same length. One pass when the indices do not decrease (as in every canonical Lin).
template <class C>
BasicQuadRecord<C> lin_as_diagonal(BasicLinView<C> lin);

/// The sizes of a quadratic record, read without touching its values.
struct QuadSizes {
    std::size_t rows;     ///< row variables (index_list)
    std::size_t columns;  ///< column entries, all rows together
    std::size_t coefs;    ///< coefficients, all rows together
};
template <class C>
QuadSizes quad_sizes(const BasicQuadRecord<C>& quad) noexcept {
    return {quad.index_list.size(), quad.index_list_list.values().size(), quad.coef_list_list.values().size()};
}

/// A quadratic record as flat arrays, read in place: row k has variable rows[k] and the entries
/// offsets[k] .. offsets[k + 1] of columns and coefs; offsets has rows + 1 entries.
template <class C>
struct BasicFlatQuadView {
    std::span<const Index> rows;
    std::span<const Index> offsets;
    std::span<const Index> columns;
    std::span<const C> coefs;
};
using FlatQuadView = BasicFlatQuadView<Coef>;

/// The record's own storage in that form; nothing when its rows do not pair up (index_list,
/// index_list_list and coef_list_list of different lengths, or a row of columns and its row of
/// coefficients of different lengths), since such a record has no flat form. It borrows the
/// record, so it must not outlive it.
template <class C>
std::optional<BasicFlatQuadView<C>> flat_view(const BasicQuadRecord<C>& quad) noexcept;

/// Copies the values to out (room for values.size() of them), large arrays in chunks on the
/// worker pool.
template <class T>
void copy_values(std::span<const T> values, T* out);

/// The record the flat arrays describe (one copy of each), or their refusal: offsets not one more
/// than the rows, not starting at 0, decreasing, or not ending at the number of columns; columns
/// and coefficients of different lengths; a row variable or column at or past `limit` (if given).
template <class C>
Checked<BasicQuadRecord<C>> quad_from_flat_view(const BasicFlatQuadView<C>& flat, std::optional<Index> limit);

/// A QUBO over variables 0 .. n-1 as dimod reads it: the diagonal as a dense float64 vector, the
/// couplings (row < column, ascending) as indices and float64 biases. The indices are below n, so
/// their uint64 storage reads as int64 too, the type dimod takes.
struct SplitQubo {
    OwnedArray<double> linear;
    OwnedArray<Index> rows;
    OwnedArray<Index> cols;
    OwnedArray<double> coefs;
};

/// Coordinates with strictly ascending keys (row, col), as quad_to_coo gives them, split in one
/// pass: entry (i, i) sets linear[i] (0.0 elsewhere), entry (i, j) with i < j becomes a coupling.
/// Entries below the diagonal are folded onto it: (j, i) joins (i, j) as the sum, in the
/// coefficient type C, coef(i, j) + coef(j, i), or stands alone as (i, j) (the sums that re-reading the folded entries
/// through quad_from_coo and quad_to_coo gives). Refused: lengths that differ, keys not strictly
/// ascending, an index at or past n.
template <class C>
Checked<SplitQubo> split_qubo(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs,
                              std::size_t n);

}  // namespace kvx
