// Energies of many 0/1 samples: one sequential sum per sample, samples spread over the worker pool.
#include "arrays/energies.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "objective/term_walk.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

template <class C>
Result<EnergyModel<C>> energy_model(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>* lin) {
    if (Status paired = check_pairing(quad); !paired) return std::move(paired).failure();
    if (lin != nullptr && lin->coef_list.size() < lin->index_list.size()) {
        return out_of_bounds(lin->coef_list.size(), lin->coef_list.size());
    }

    EnergyModel<C> model;
    const std::size_t rows = quad.index_list.size();
    model.row_variables = std::span<const Index>(quad.index_list).first(rows);
    model.offsets = term_offsets(quad, rows);
    model.columns = quad.index_list_list.values().data();
    model.coef_rows = quad.coef_list_list.offsets();
    model.coefs = quad.coef_list_list.values().data();
    std::optional<Index> largest;
    const auto note_variable = [&](Index v) { largest = std::max(largest.value_or(0), v); };
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t first = model.offsets[i], last = model.offsets[i + 1];
        if (first == last) continue;  // rows without terms are left out
        note_variable(quad.index_list[i]);
        for (std::size_t t = first; t < last; ++t) note_variable(model.columns[t]);
    }
    if (lin != nullptr) {
        model.linear_variables = std::span<const Index>(lin->index_list);
        model.linear_weights = lin->coef_list.data();
        for (const Index v : model.linear_variables) note_variable(v);
    }
    model.largest_variable = largest;
    return model;
}

template Result<EnergyModel<float>> energy_model(const QuadRecord&, const LinRecord*);
template Result<EnergyModel<double>> energy_model(const Quad64Record&, const Lin64Record*);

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
template <class C>
void energy_block(const EnergyModel<C>& model, const SampleMatrix& samples, std::size_t first, std::size_t count,
                  std::vector<std::uint64_t>& packed, double* out) {
    pack_samples(samples, first, count, packed);
    double sum[lanes] = {};
    const auto add = [&](std::uint64_t active, double weight) { add_to_lanes(sum, active, weight); };
    const std::size_t rows = model.row_variables.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t begin = model.offsets[i], end = model.offsets[i + 1];
        if (begin == end) continue;
        const std::uint64_t row_active = packed[model.row_variables[i]];
        if (row_active == 0) continue;
        const C* weights = model.coefs + model.coef_rows[i];  // term begin + j's coefficient at weights[j]
        for (std::size_t t = begin; t < end; ++t) {
            add(row_active & packed[model.columns[t]], static_cast<double>(weights[t - begin]));
        }
    }
    for (std::size_t t = 0; t < model.linear_variables.size(); ++t) {
        add(packed[model.linear_variables[t]], static_cast<double>(model.linear_weights[t]));
    }
    for (std::size_t b = 0; b < count; ++b) out[b] = sum[b];
}

}  // namespace

template <class C>
OwnedArray<double> energies(const EnergyModel<C>& model, double offset, const SampleMatrix& samples) {
    OwnedArray<double> out = OwnedArray<double>::uninitialised(samples.count);
    const std::size_t blocks = (samples.count + lanes - 1) / lanes;
    const std::size_t work = model.terms() + samples.variables + 1;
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

template OwnedArray<double> energies(const EnergyModel<float>&, double, const SampleMatrix&);
template OwnedArray<double> energies(const EnergyModel<double>&, double, const SampleMatrix&);

}  // namespace kvx
