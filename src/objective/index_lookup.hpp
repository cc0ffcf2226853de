// Bisection lookup of an index in a list sorted ascending.
#pragma once

#include <cstddef>

#include "core/records.hpp"

namespace kvx {

/// Whether an index occurs, and where: its position when found, else where it would be inserted.
struct Lookup {
    bool found;
    std::size_t position;
};

/// Bisection over `index_list` (assumed sorted ascending; not checked). When `index` occurs, the
/// position of the first probe that meets it; otherwise the number of elements smaller than it.
/// Never fails. Cost: about log2(n) + 2 comparisons, no allocation.
Lookup where_list(const IndexList& index_list, Index index);

}  // namespace kvx
