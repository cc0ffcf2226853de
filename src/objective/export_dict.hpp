// Export of a quadratic expression as entries keyed by label pairs: sorted, equal keys summed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// A variable's label pair: elements 0 and 1 of its label list.
using LabelPair = std::array<Index, 2>;

/// One entry of the export: the key (labels[row], labels[column]) and its summed coefficient.
template <class C>
struct BasicLabelledEntry {
    std::uint32_t row;
    std::uint32_t column;
    C value;
};
using LabelledEntry = BasicLabelledEntry<Coef>;

/// The exported dictionary as plain data. Each distinct label pair of the variables used appears
/// once in `labels`, ascending, so a caller can build one label object per pair and share it.
template <class C>
struct BasicLabelledDict {
    std::vector<LabelPair> labels;
    /// One entry per distinct key, ascending by (labels[row], labels[column]).
    std::vector<BasicLabelledEntry<C>> entries;
};
using LabelledDict = BasicLabelledDict<Coef>;

/// The terms (i, j) of the first len(qubo.index_list) rows, keyed by the label pairs of their row
/// and column variables (binindex_index[v][0..1]) and valued by coef_list_list[i][j]; terms with
/// equal keys are summed as a left fold in flat term order (row by row, then by position), in the
/// coefficient type C.
/// Fails with the bounds message: first for keys (a missing row of index_list_list, a variable
/// without a label list or with fewer than two labels), then for coefficients (a missing row of
/// coef_list_list, a term without a coefficient); within each, the lowest failing row is named.
/// Both passes run on the worker pool. Cost: O(m log m) in the number m of terms, plus
/// O(len(binindex_index)) to rank the labels.
template <class C>
Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>& qubo, const IndexListList& binindex_index);

/// The same for a label table of `table_length` entries of which binindex_index holds the first
/// ones, at least every entry up to largest_labelled_variable(qubo, table_length): the later
/// entries are never looked up, and the messages report table_length.
template <class C>
Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>& qubo, const IndexListList& binindex_index,
                                         std::size_t table_length);

/// The largest variable below table_length whose label list the export of qubo can look up
/// before it fails or ends: the row and column variables of the terms of its first
/// len(index_list) rows, up to the first row naming a variable not below table_length (the export
/// fails there at the latest); none when there is no such variable. O(m).
template <class C>
std::optional<Index> largest_labelled_variable(const BasicQuadRecord<C>& qubo, std::size_t table_length);

}  // namespace kvx
