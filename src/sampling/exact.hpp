// Sums of doubles rounded once: what the samplers use wherever a decision must not rest on the
// rounding of their running float64 sums (a descent's end, tabu's best, a target reached).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sampling/graph.hpp"

namespace kvx::sampling {

/// The exact sum of the doubles added, kept as non-overlapping partials in increasing magnitude
/// (each addition an error-free two-sum), rounded to nearest only by value(). The rounded sum has
/// the sign of the exact one and is 0 only when that is, so comparisons with 0 of value() are
/// exact; and rounding is monotone, so value() < other.value() implies the exact sums compare so.
/// The partials keep their memory across clear(): one instance is meant to be reused.
class ExactSum {
public:
    void clear() {
        count_ = 0;
        special_ = 0.0;
        inexact_ = false;
    }

    void add(double x) {
        if (inexact_) {
            special_ += x;
            return;
        }
        double* const p = partials_.data();
        std::size_t kept = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            // two-sum: hi + lo == x + p[k] exactly
            const double y = p[k], hi = x + y, back = hi - x;
            const double lo = (x - (hi - back)) + (y - back);
            if (lo != 0.0) p[kept++] = lo;
            x = hi;
        }
        if (!std::isfinite(x)) {
            // a term that is infinite or NaN, or a sum past the largest double: no finite value
            // represents it, and what the plain sum gives stands
            inexact_ = true;
            special_ = x;
            return;
        }
        if (kept == partials_.size()) {
            partials_.push_back(x);
        } else {
            p[kept] = x;
        }
        count_ = kept + 1;
    }

    /// The exact sum rounded to nearest (ties to even); infinite or NaN after an overflow or a
    /// term that is.
    double value() const {
        if (inexact_) return special_;
        std::size_t n = count_;
        if (n == 0) return 0.0;
        const double* const p = partials_.data();
        double hi = p[--n], lo = 0.0;
        while (n > 0) {
            const double x = hi, y = p[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        // half-way cases: the partials below lo decide which way the tie goes
        if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
            const double y = lo * 2.0, x = hi + y;
            if (y == x - hi) hi = x;
        }
        return hi;
    }

private:
    std::vector<double> partials_;  // the first count_ are in use, increasing in magnitude
    std::size_t count_ = 0;
    double special_ = 0.0;
    bool inexact_ = false;
};

/// The energy of the state whose variable i is 1 when on(i), summed exactly from the graph's
/// entries (offset, linear terms, each coupling once): O(entries).
template <class On>
double exact_energy_where(const Graph& g, On&& on, ExactSum& sum) {
    sum.clear();
    sum.add(g.offset);
    for (std::size_t i = 0; i < g.variables; ++i) {
        if (!on(i)) continue;
        sum.add(g.linear[i]);
        for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k) {
            if (g.neighbour[k] > i && on(g.neighbour[k])) sum.add(g.weight[k]);
        }
    }
    return sum.value();
}

inline double exact_energy(const Graph& g, const std::uint8_t* x, ExactSum& sum) {
    return exact_energy_where(g, [x](std::size_t i) { return x[i] != 0; }, sum);
}

/// Adds sign * (linear[i] + sum_j J_ij x_j), i's field, term by term (sign is +1 or -1: exact).
inline void add_field(ExactSum& sum, const Graph& g, const std::uint8_t* x, Slot i, double sign) {
    sum.add(sign * g.linear[i]);
    for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k) {
        if (x[g.neighbour[k]] != 0) sum.add(sign * g.weight[k]);
    }
}

/// A bound on the error of a sum of `terms` doubles computed in order from values each correctly
/// rounded (or exact), whose magnitudes add up to `magnitudes`: a computed difference above it is
/// positive exactly too. Generous (twice the usual first-order bound) and never 0.
inline double rounding_bound(double magnitudes, int terms) {
    return 2.0 * (terms + 1) * std::numeric_limits<double>::epsilon() * magnitudes +
           terms * std::numeric_limits<double>::denorm_min();
}

}  // namespace kvx::sampling
