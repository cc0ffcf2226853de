// Energies of many 0/1 samples of a quadratic (plus linear) expression.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "arrays/owned_array.hpp"
#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// Samples as a matrix of 0/1 bytes: row s (its variables contiguous) at data + s * stride, in
/// `owned` (then stride is variables) or in memory that the caller keeps for as long as it is read.
struct SampleMatrix {
    OwnedArray<std::uint8_t> owned;
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t count = 0;
    std::size_t variables = 0;

    /// Makes owned the rows' storage, uninitialised.
    void own(std::size_t rows, std::size_t columns) {
        if (columns != 0 && rows > SIZE_MAX / columns) throw std::bad_alloc();
        owned = OwnedArray<std::uint8_t>::uninitialised(rows * columns);
        data = owned.data.get();
        stride = static_cast<std::ptrdiff_t>(columns);
        count = rows;
        variables = columns;
    }
    const std::uint8_t* row(std::size_t s) const { return data + static_cast<std::ptrdiff_t>(s) * stride; }
};

/// Samples evaluated together by the kernels: one bit of a 64-bit word per sample.
inline constexpr std::size_t sample_lanes = 64;

/// Samples [first, first + count) (count <= sample_lanes) bit-packed: bit b of packed[v] is
/// variable v of sample first + b. packed gets samples.variables words.
void pack_samples(const SampleMatrix& samples, std::size_t first, std::size_t count,
                  std::vector<std::uint64_t>& packed);

/// Adds weight to sum[b] for each bit b set in active, lowest bit first.
inline void add_to_lanes(double* sum, std::uint64_t active, double weight) {
    for (; active != 0; active &= active - 1) sum[std::countr_zero(active)] += weight;
}

/// The terms of an expression, in the order they are summed: views of its records (which must
/// outlive it and stay unchanged while it is read), so that no term is copied.
template <class C>
struct EnergyModel {
    std::span<const Index> row_variables;     ///< the variable of each row (index_list)
    std::span<const std::size_t> offsets;     ///< row i's terms are [offsets[i], offsets[i + 1])
    const Index* columns = nullptr;           ///< term t's other variable
    std::span<const std::size_t> coef_rows;   ///< row i's coefficients start at coefs + coef_rows[i]
    const C* coefs = nullptr;
    std::span<const Index> linear_variables;
    const C* linear_weights = nullptr;
    /// The largest variable any term names (none for no terms).
    std::optional<Index> largest_variable;

    std::size_t terms() const { return offsets.back() - offsets.front() + linear_variables.size(); }
};

/// The terms of quad paired as quad_todict pairs them (term (i, j) of the first len(index_list)
/// rows takes coef_list_list[i][j], with its failures), then those of lin (term k takes
/// coef_list[k]; fails with the bounds message when it is missing). lin may be null. O(terms), one
/// read of them (for the largest variable).
template <class C>
Result<EnergyModel<C>> energy_model(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>* lin);

/// For each sample: the sum, in double precision and in term order (quadratic terms row by row,
/// then linear terms), of the coefficients of the terms whose variables are all 1, plus offset at
/// the end. Every variable of the model must be below samples.variables. Runs on the worker pool,
/// samples spread over it; the sums do not depend on the number of threads. O(samples * terms).
template <class C>
OwnedArray<double> energies(const EnergyModel<C>& model, double offset, const SampleMatrix& samples);

}  // namespace kvx
