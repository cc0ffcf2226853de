// Energies of many 0/1 samples: one sequential sum per sample, samples spread over the worker pool.
#include "arrays/energies.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "parallel/parallel_map.hpp"

namespace kvx {

Result<EnergyModel> energy_model(const QuadRecord& quad, const LinRecord* lin) {
    const std::size_t rows = quad.index_list.size();
    const std::size_t column_rows = quad.index_list_list.size();
    const std::size_t coef_rows = quad.coef_list_list.size();
    if (column_rows < rows) return out_of_bounds(column_rows, column_rows);
    const std::size_t valued_rows = std::min(rows, coef_rows);
    for (std::size_t i = 0; i < valued_rows; ++i) {
        const std::size_t have = quad.coef_list_list[i].size();
        if (have < quad.index_list_list[i].size()) return out_of_bounds(have, have);
    }
    if (valued_rows < rows) return out_of_bounds(coef_rows, coef_rows);
    if (lin != nullptr && lin->coef_list.size() < lin->index_list.size()) {
        return out_of_bounds(lin->coef_list.size(), lin->coef_list.size());
    }

    EnergyModel model;
    // The largest index saturates: no sample has that many variables anyway.
    const auto bound = [&](Index v) {
        model.variable_bound = std::max(model.variable_bound, v == std::numeric_limits<Index>::max() ? v : v + 1);
    };
    for (std::size_t i = 0; i < rows; ++i) {
        std::span<const Index> columns = quad.index_list_list[i];
        std::span<const Coef> coefs = quad.coef_list_list[i];
        if (columns.empty()) continue;
        const std::size_t first = model.columns.size();
        bound(quad.index_list[i]);
        for (std::size_t j = 0; j < columns.size(); ++j) {
            bound(columns[j]);
            model.columns.push_back(columns[j]);
            model.weights.push_back(static_cast<double>(coefs[j]));
        }
        model.rows.push_back({quad.index_list[i], first, model.columns.size()});
    }
    if (lin != nullptr) {
        for (std::size_t k = 0; k < lin->index_list.size(); ++k) {
            bound(lin->index_list[k]);
            model.linear_variables.push_back(lin->index_list[k]);
            model.linear_weights.push_back(static_cast<double>(lin->coef_list[k]));
        }
    }
    return model;
}

namespace {

// Adding +0.0 leaves every sum as it is (a sum that starts at +0.0 never becomes -0.0), so a term
// whose variable is 0 adds +0.0 instead of branching; a row whose variable is 0 is skipped whole.
double energy(const EnergyModel& model, const std::uint8_t* x) {
    double sum = 0.0;
    for (const EnergyModel::Row& row : model.rows) {
        if (x[row.variable] == 0) continue;
        for (std::size_t t = row.first; t < row.last; ++t) sum += x[model.columns[t]] != 0 ? model.weights[t] : 0.0;
    }
    for (std::size_t t = 0; t < model.linear_variables.size(); ++t) {
        sum += x[model.linear_variables[t]] != 0 ? model.linear_weights[t] : 0.0;
    }
    return sum;
}

}  // namespace

OwnedArray<double> energies(const EnergyModel& model, double offset, const SampleMatrix& samples) {
    OwnedArray<double> out = OwnedArray<double>::uninitialised(samples.count);
    const std::size_t work = model.columns.size() + model.linear_variables.size() + model.rows.size() + 1;
    const std::size_t grain = std::max<std::size_t>(1, cheap_grain / work);
    Status done = parallel_for(samples.count, grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t s = begin; s < end; ++s) {
            out[s] = energy(model, samples.values.data() + s * samples.variables) + offset;
        }
        return success();
    });
    (void)done;  // the body cannot fail
    return out;
}

}  // namespace kvx
