// The samplers' own copy of a QUBO: linear terms and both directions of every coupling, float64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx::sampling {

using Slot = std::uint32_t;  ///< a variable of the graph; graphs have fewer than 2**32 variables

/// An allocator whose resize() leaves new elements of plain types unset: the builder writes every
/// element once, in parallel, so the memory is first touched by the threads that fill it.
template <class T>
struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(at)) U;
        } else {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    }
};

template <class T>
using Array = std::vector<T, Unset<T>>;

/// E(x) = offset + sum_i linear[i] x_i + sum_{i<j} J_ij x_i x_j, held as rows: row i lists the
/// neighbours j != i in ascending order (row i spans [start[i], start[i+1])) with J_ij, so that
/// each coupling is stored twice. 24 bytes per coupling and 16 per variable.
struct Graph {
    std::size_t variables = 0;
    double offset = 0.0;
    Array<double> linear;
    Array<std::size_t> start;
    Array<Slot> neighbour;
    Array<double> weight;
    double magnitude = 0.0;  ///< the largest |linear| or |J|: the scale of energy differences
    double largest_rise = 0.0;    ///< the largest |linear[i]| + sum_j |J_ij|: a flip's largest energy change
    /// The mean over the variables of sqrt((linear[i] + sum_j J_ij / 2)**2 + sum_j J_ij**2 / 4): the
    /// typical size of a flip's energy change from a random state (its mean and spread there).
    double typical_rise = 0.0;
    double smallest_coef = 0.0;   ///< the smallest nonzero |linear| or |J| (0 when all are 0)

    std::span<const Slot> neighbours(Slot i) const { return {neighbour.data() + start[i], start[i + 1] - start[i]}; }
    /// J_ij, 0 when the two are not coupled (a binary search of row i).
    double coupling(Slot i, Slot j) const;
    /// Bytes held by the arrays.
    std::size_t bytes() const;
};

/// The energy of each of `count` states (state s at states + s * stride, one 0/1 byte per
/// variable) into out: from 0.0, for i ascending with x_i = 1, linear[i] and then J_ij of the
/// neighbours j > i with x_j = 1 in ascending order are added in float64; offset at the end. For a
/// graph built from coordinates with row <= col, one entry per pair, in row-major order, these are
/// the sums over those coordinates in their own order (a variable without a diagonal entry adds a
/// linear term of +0, which changes no sum). On the worker pool, states spread over it.
void energies_in_order(const Graph& g, const std::uint8_t* states, std::size_t count, std::ptrdiff_t stride,
                       double* out);

/// The graph of coordinates (row[k], col[k], coef[k]) over `variables` variables: entries on the
/// diagonal are linear terms, the others couplings; entries naming the same pair (either order) are
/// summed in input order. Entries must name variables below `variables` (checked by the caller);
/// `variables` must be below 2**32. Time O(entries) when the entries come in row-major order with
/// row <= col, otherwise O(entries log entries); on the worker pool. The result does not depend on
/// the number of threads.
Graph build_graph(std::size_t variables, std::span<const Index> row, std::span<const Index> col,
                  std::span<const double> coef, double offset);
/// The same from float32 coefficients (each converted to float64 exactly).
Graph build_graph(std::size_t variables, std::span<const Index> row, std::span<const Index> col,
                  std::span<const float> coef, double offset);

}  // namespace kvx::sampling
