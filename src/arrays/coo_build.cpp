// A quadratic record from coordinate triples: a stable sort by row, then by column within each row.
#include "arrays/coo_build.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "arrays/flat_quad.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

using Positions = std::vector<std::size_t>;

/// The input positions ordered by row variable, equal row variables in input order.
Positions order_by_row(std::span<const Index> rows) {
    const std::size_t n = rows.size();
    Positions order(n);
    if (std::is_sorted(rows.begin(), rows.end())) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        return order;
    }
    const Index top = *std::max_element(rows.begin(), rows.end());
    if (top < 4 * static_cast<Index>(n) + 4096) {
        // Dense enough for a counting sort: one histogram, one scatter, both stable.
        Positions start(static_cast<std::size_t>(top) + 2, 0);
        for (Index r : rows) ++start[static_cast<std::size_t>(r) + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        for (std::size_t t = 0; t < n; ++t) order[start[static_cast<std::size_t>(rows[t])]++] = t;
        return order;
    }
    std::vector<std::pair<Index, std::size_t>> keyed(n);
    for (std::size_t t = 0; t < n; ++t) keyed[t] = {rows[t], t};
    std::sort(keyed.begin(), keyed.end());  // positions are distinct, so this is stable by row
    for (std::size_t t = 0; t < n; ++t) order[t] = keyed[t].second;
    return order;
}

}  // namespace

QuadRecord quad_from_coo(std::span<const Index> rows, std::span<const Index> cols, std::span<const Coef> coefs) {
    const std::size_t n = rows.size();
    Positions order = order_by_row(rows);

    // Row groups: starts[g] .. starts[g + 1] in `order` share one row variable.
    IndexList row_variables;
    Offsets offsets;
    offsets.push_back(0);
    for (std::size_t t = 0; t < n; ++t) {
        if (t == 0 || rows[order[t]] != rows[order[t - 1]]) {
            if (t != 0) offsets.push_back(t);
            row_variables.push_back(rows[order[t]]);
        }
    }
    if (n != 0) offsets.push_back(n);

    // Columns within each row, equal columns kept in input order (already the order within a group).
    const std::size_t groups = row_variables.size();
    const auto by_column = [&](std::size_t x, std::size_t y) { return cols[x] < cols[y]; };
    Status sorted = parallel_for(groups, 256, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t g = begin; g < end; ++g) {
            const auto first = order.begin() + static_cast<std::ptrdiff_t>(offsets[g]);
            const auto last = order.begin() + static_cast<std::ptrdiff_t>(offsets[g + 1]);
            if (!std::is_sorted(first, last, by_column)) std::stable_sort(first, last, by_column);
        }
        return success();
    });
    (void)sorted;  // the body cannot fail

    IndexList columns(n);
    CoefList values(n);
    for (std::size_t t = 0; t < n; ++t) {
        columns[t] = cols[order[t]];
        values[t] = coefs[order[t]];
    }
    return quad_from_flat(std::move(row_variables), std::move(columns), std::move(values), std::move(offsets));
}

}  // namespace kvx
