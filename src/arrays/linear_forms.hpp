// Linear forms of many 0/1 samples: for each sample and form, the sum of the coefficients of the
// form's slots that are 1.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "arrays/energies.hpp"
#include "arrays/owned_array.hpp"
#include "core/records.hpp"

namespace kvx {

/// Forms over the slots of the samples: form f holds terms [starts[f], starts[f + 1]) of
/// slots/coefs (the last form up to slots.size()); starts is non-decreasing and no entry is above
/// slots.size(), and slots and coefs are equally long.
struct LinearForms {
    std::vector<Index> slots;
    std::vector<double> coefs;
    std::vector<Index> starts;
    /// The largest slot any term names (none for no terms).
    std::optional<Index> largest_slot() const;
};

/// A samples.count x forms row-major matrix: entry (s, f) the sum, in double precision and in term
/// order, of the coefficients of form f's terms whose slot is 1 in sample s (0.0 for none). Every
/// slot must be below samples.variables. Runs on the worker pool, blocks of samples spread over
/// it; the sums do not depend on the number of threads. O(samples * terms).
OwnedArray<double> linear_forms(const LinearForms& forms, const SampleMatrix& samples);

}  // namespace kvx
