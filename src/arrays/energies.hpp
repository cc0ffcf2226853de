// Energies of many 0/1 samples of a quadratic (plus linear) expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "arrays/owned_array.hpp"
#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// Samples as a dense row-major matrix of 0/1 bytes: sample s, variable v at s * variables + v.
struct SampleMatrix {
    std::vector<std::uint8_t> values;
    std::size_t count = 0;
    std::size_t variables = 0;
};

/// The terms of an expression, in the order they are summed.
struct EnergyModel {
    struct Row {
        Index variable;
        std::size_t first;  // into columns/weights
        std::size_t last;
    };
    std::vector<Row> rows;
    std::vector<Index> columns;
    std::vector<double> weights;
    std::vector<Index> linear_variables;
    std::vector<double> linear_weights;
    /// The largest variable any term names (none for no terms).
    std::optional<Index> largest_variable;
};

/// The terms of quad paired as quad_todict pairs them (term (i, j) of the first len(index_list)
/// rows takes coef_list_list[i][j], with its failures), then those of lin (term k takes
/// coef_list[k]; fails with the bounds message when it is missing). lin may be null. O(terms).
Result<EnergyModel> energy_model(const QuadRecord& quad, const LinRecord* lin);

/// For each sample: the sum, in double precision and in term order (quadratic terms row by row,
/// then linear terms), of the coefficients of the terms whose variables are all 1, plus offset at
/// the end. Every variable of the model must be below samples.variables. Runs on the worker pool,
/// samples spread over it; the sums do not depend on the number of threads. O(samples * terms).
OwnedArray<double> energies(const EnergyModel& model, double offset, const SampleMatrix& samples);

}  // namespace kvx
