// Energies of many 0/1 samples: one sequential sum per sample, samples spread over the worker pool.
#include "arrays/energies.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "objective/term_walk.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

template <class C>
Result<EnergyModel> energy_model(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>* lin) {
    if (Status paired = check_pairing(quad); !paired) return std::move(paired).failure();
    if (lin != nullptr && lin->coef_list.size() < lin->index_list.size()) {
        return out_of_bounds(lin->coef_list.size(), lin->coef_list.size());
    }

    EnergyModel model;
    const auto note_variable = [&](Index v) { model.largest_variable = std::max(model.largest_variable.value_or(0), v); };
    const std::span<const std::size_t> offsets = term_offsets(quad, quad.index_list.size());
    const Index* columns = quad.index_list_list.values().data();
    walk_terms(offsets, 0, offsets.back(), [&](std::size_t i, std::size_t j, std::size_t t) {
        if (j == 0) {  // the first term of a row: rows without terms are left out
            note_variable(quad.index_list[i]);
            model.rows.push_back({quad.index_list[i], model.columns.size(), model.columns.size()});
        }
        note_variable(columns[t]);
        model.columns.push_back(columns[t]);
        model.weights.push_back(static_cast<double>(quad.coef_list_list[i][j]));
        ++model.rows.back().last;
        return true;
    });
    if (lin != nullptr) {
        for (std::size_t k = 0; k < lin->index_list.size(); ++k) {
            note_variable(lin->index_list[k]);
            model.linear_variables.push_back(lin->index_list[k]);
            model.linear_weights.push_back(static_cast<double>(lin->coef_list[k]));
        }
    }
    return model;
}

template Result<EnergyModel> energy_model(const QuadRecord&, const LinRecord*);
template Result<EnergyModel> energy_model(const Quad64Record&, const Lin64Record*);

void pack_samples(const SampleMatrix& samples, std::size_t first, std::size_t count,
                  std::vector<std::uint64_t>& packed) {
    const std::size_t variables = samples.variables;
    packed.assign(variables, 0);
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint8_t* x = samples.row(first + b);
        // (the mask keeps each sample in its own bit even were a value not 0/1)
        for (std::size_t v = 0; v < variables; ++v) packed[v] |= std::uint64_t{x[v] & 1u} << b;
    }
}

namespace {

constexpr std::size_t lanes = sample_lanes;

/// The energies of samples [first, first + count) (count <= lanes), all in one walk over the terms:
/// for each term, the word of the samples in which all its variables are 1, and the term's weight
/// added to the sum of each of them. So every sample's sum adds exactly its active terms, in term
/// order, and costs work in proportion to them.
void energy_block(const EnergyModel& model, const SampleMatrix& samples, std::size_t first, std::size_t count,
                  std::vector<std::uint64_t>& packed, double* out) {
    pack_samples(samples, first, count, packed);
    double sum[lanes] = {};
    const auto add = [&](std::uint64_t active, double weight) { add_to_lanes(sum, active, weight); };
    for (const EnergyModel::Row& row : model.rows) {
        const std::uint64_t row_active = packed[row.variable];
        if (row_active == 0) continue;
        for (std::size_t t = row.first; t < row.last; ++t) add(row_active & packed[model.columns[t]], model.weights[t]);
    }
    for (std::size_t t = 0; t < model.linear_variables.size(); ++t) {
        add(packed[model.linear_variables[t]], model.linear_weights[t]);
    }
    for (std::size_t b = 0; b < count; ++b) out[b] = sum[b];
}

}  // namespace

OwnedArray<double> energies(const EnergyModel& model, double offset, const SampleMatrix& samples) {
    OwnedArray<double> out = OwnedArray<double>::uninitialised(samples.count);
    const std::size_t blocks = (samples.count + lanes - 1) / lanes;
    const std::size_t work = model.columns.size() + model.linear_variables.size() + samples.variables + 1;
    const std::size_t grain = std::max<std::size_t>(1, cheap_grain / work);
    Status done = parallel_for(blocks, grain, [&](std::size_t begin, std::size_t end) -> Status {
        std::vector<std::uint64_t> packed;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t first = k * lanes;
            const std::size_t count = std::min(lanes, samples.count - first);
            energy_block(model, samples, first, count, packed, out.data.get() + first);
            for (std::size_t b = 0; b < count; ++b) out[first + b] = out[first + b] + offset;
        }
        return success();
    });
    (void)done;  // the body cannot fail
    return out;
}

}  // namespace kvx
