// One pass over a QUBO's coordinates for the checks of a compiled model.
#include "arrays/coef_check.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "arrays/owned_array.hpp"

namespace kvx {

namespace {

/// A finite value with no fractional part: every double from 2**52 on is one, a smaller one is
/// one when truncating it to an integer keeps it.
bool integral(double value) {
    return std::fabs(value) >= 0x1p52 || value == static_cast<double>(static_cast<std::int64_t>(value));
}

/// Whether `candidate` replaces `best` as the largest so far: a larger value, or the first NaN
/// (after which nothing replaces it).
bool beats(double candidate, double best) { return best == best && (candidate > best || candidate != candidate); }

}  // namespace

template <class C>
Checked<CoefFacts> coef_facts(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs,
                              std::size_t n) {
    const std::size_t m = rows.size();
    if (cols.size() != m || coefs.size() != m) {
        const bool col = cols.size() != m;
        return Refusal{col ? "col" : "coef", "length " + std::to_string(col ? cols.size() : coefs.size()) +
                                                 " differs from the length " + std::to_string(m) + " of row"};
    }
    OwnedArray<double> sums = OwnedArray<double>::uninitialised(n);
    std::fill_n(sums.data.get(), n, 0.0);
    // Every fact lives in a local of its own during the pass (one the compiler keeps in a register).
    std::int64_t first_non_finite = -1, largest_at = -1;
    bool all_integers = true;
    double largest = -1.0;  // below every magnitude
    double smallest = std::numeric_limits<double>::infinity();
    std::size_t nonzero = 0, nonzero_diagonal = 0;
    Index row = m > 0 ? rows[0] : 0;  // the row being summed, and its sum so far
    double row_sum = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const Index r = rows[k], c = cols[k];
        if ((r >= n) | (c >= n)) [[unlikely]] {
            return Refusal{r >= n ? "row" : "col", "entry " + std::to_string(k) + " names slot " +
                                                       std::to_string(r >= n ? r : c) + ", not below num_variables = " +
                                                       std::to_string(n)};
        }
        const double value = static_cast<double>(coefs[k]);
        const double magnitude = std::fabs(value);
        if (!std::isfinite(value)) [[unlikely]] {
            if (first_non_finite < 0) first_non_finite = static_cast<std::int64_t>(k);
            all_integers = false;
        } else if (all_integers && !integral(value)) {
            all_integers = false;
        }
        if (beats(magnitude, largest)) {
            largest = magnitude;
            largest_at = static_cast<std::int64_t>(k);
        }
        if (value != 0.0) {
            ++nonzero;
            nonzero_diagonal += r == c;
            if (beats(-magnitude, -smallest)) smallest = magnitude;
        }
        // Sorted coordinates repeat a row many times: its magnitudes are added in a register and
        // stored once the row changes, rather than each waiting for the store of the one before.
        if (r != row) {
            sums[row] += row_sum;
            row = r;
            row_sum = 0.0;
        }
        row_sum += magnitude;
        if (r != c) sums[c] += magnitude;
    }
    if (m > 0) sums[row] += row_sum;
    CoefFacts facts{first_non_finite, all_integers, largest_at, -1, 0.0, smallest, nonzero, nonzero_diagonal};
    double heaviest = -1.0;
    for (std::size_t s = 0; s < n; ++s) {
        if (!beats(sums[s], heaviest)) continue;
        heaviest = sums[s];
        facts.heaviest_slot = static_cast<std::int64_t>(s);
    }
    if (facts.heaviest_slot >= 0) facts.heaviest_sum = heaviest;
    return facts;
}

template Checked<CoefFacts> coef_facts(std::span<const Index>, std::span<const Index>, std::span<const Coef>,
                                       std::size_t);
template Checked<CoefFacts> coef_facts(std::span<const Index>, std::span<const Index>, std::span<const Coef64>,
                                       std::size_t);

}  // namespace kvx
