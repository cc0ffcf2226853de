// One reading of a QUBO's coordinates that gathers what a compiled model checks about its
// coefficients: finiteness, integrality, the largest coefficient, the heaviest row, the smallest
// nonzero coefficient and the nonzero counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "arrays/model_passes.hpp"
#include "core/records.hpp"

namespace kvx {

/// What one pass over coordinates (row[k], col[k], coef[k]) finds. Magnitudes are |coef| as
/// float64. Where several entries tie, the first one counts; a NaN magnitude counts as the largest
/// and makes the smallest NaN, and a NaN row sum as the largest (as NumPy's argmax and min have it).
struct CoefFacts {
    /// The first entry whose coefficient is NaN or infinite, or -1.
    std::int64_t first_non_finite = -1;
    /// Every coefficient finite and integral (true when there are none).
    bool all_integers = true;
    /// The entry of the largest magnitude, or -1 when there are none.
    std::int64_t largest = -1;
    /// The slot whose row of magnitudes sums highest, or -1 when there are no slots. A slot's row
    /// is every entry with the slot as its row or its column, a diagonal entry counted once, summed
    /// in float64 (exactly, for integers below 2**53).
    std::int64_t heaviest_slot = -1;
    double heaviest_sum = 0.0;
    /// The smallest nonzero magnitude, or infinity when every coefficient is zero.
    double smallest_nonzero = std::numeric_limits<double>::infinity();
    /// The entries whose coefficient is not zero (NaN is not zero), and those of them on the diagonal.
    std::size_t nonzero = 0;
    std::size_t nonzero_diagonal = 0;
};

/// The facts of coordinates over slots 0 .. n-1, in one pass; any order of entries, row > col and
/// repeated keys allowed. Refused: lengths that differ, an index at or past n. Throws
/// std::bad_alloc when the n row sums do not fit in memory.
template <class C>
Checked<CoefFacts> coef_facts(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs,
                              std::size_t n);

}  // namespace kvx
