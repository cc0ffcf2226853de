// Linear forms of many 0/1 samples: 64 samples at a time, bit-packed, one walk over the terms.
#include "arrays/linear_forms.hpp"

#include <algorithm>

#include "parallel/parallel_map.hpp"

namespace kvx {

// Computes a matrix of weighted sums by turning the samples sideways: pack_samples gives each
// variable one word with a bit per sample, and add_to_lanes adds a coefficient to the samples
// whose bit is set. Each block of samples writes its own rows of the output, so tasks share the
// array without locking. The packed words are indexed by slot without a check, so a caller
// compares largest_slot with samples.variables beforehand.
std::optional<Index> LinearForms::largest_slot() const {
    if (slots.empty()) return std::nullopt;
    return *std::max_element(slots.begin(), slots.end());
}

OwnedArray<double> linear_forms(const LinearForms& forms, const SampleMatrix& samples) {
    const std::size_t count = forms.starts.size();
    OwnedArray<double> out = OwnedArray<double>::uninitialised(samples.count * count);
    const std::size_t blocks = (samples.count + sample_lanes - 1) / sample_lanes;
    const std::size_t work = forms.slots.size() + count + samples.variables + 1;
    const std::size_t grain = std::max<std::size_t>(1, cheap_grain / work);
    Status done = parallel_for(blocks, grain, [&](std::size_t begin, std::size_t end) -> Status {
        std::vector<std::uint64_t> packed;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t first = k * sample_lanes;
            const std::size_t lanes = std::min(sample_lanes, samples.count - first);
            pack_samples(samples, first, lanes, packed);
            // Output is row-major: with 3 forms, block 1 starts at sample 64 and so at element
            // 192.
            double* rows = out.data.get() + first * count;
            for (std::size_t f = 0; f < count; ++f) {
                const std::size_t term_end = f + 1 < count ? forms.starts[f + 1] : forms.slots.size();
                double sum[sample_lanes] = {};
                for (std::size_t t = forms.starts[f]; t < term_end; ++t) {
                    add_to_lanes(sum, packed[forms.slots[t]], forms.coefs[t]);
                }
                // The last block can be short: 130 samples leave 2 for block 2, and lanes past
                // those have no row.
                for (std::size_t b = 0; b < lanes; ++b) rows[b * count + f] = sum[b];
            }
        }
        return success();
    });
    (void)done;  // the body cannot fail
    return out;
}

}  // namespace kvx
