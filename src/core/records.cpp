// The row order of a quadratic record, found once and kept on it.
#include "core/records.hpp"

#include <algorithm>
#include <cstddef>

namespace kvx {

namespace {

template <class C>
RowOrderNote::State find_row_order(const BasicQuadRecord<C>& quad) {
    const std::size_t n = quad.index_list.size();
    // The row counts must match before the loops below, which index both jagged arrays up to n
    // without a bounds check.
    if (quad.index_list_list.size() != n || quad.coef_list_list.size() != n) return RowOrderNote::unordered;
    bool distinct = true;
    for (std::size_t k = 1; k < n; ++k) {
        if (quad.index_list[k] < quad.index_list[k - 1]) return RowOrderNote::unordered;
        // Comparing neighbours finds every repeat because the order is already checked: 2, 5, 5
        // ends as ordered, 2, 5, 7 as ordered_distinct.
        distinct = distinct && quad.index_list[k] != quad.index_list[k - 1];
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::span<const Index> columns = quad.index_list_list[k];
        if (columns.size() != quad.coef_list_list.row_size(k) || !std::is_sorted(columns.begin(), columns.end())) {
            return RowOrderNote::unordered;
        }
    }
    return distinct ? RowOrderNote::ordered_distinct : RowOrderNote::ordered;
}

template <class C>
RowOrderNote::State row_order(const BasicQuadRecord<C>& quad) {
    RowOrderNote::State state = quad.row_order.get();
    if (state == RowOrderNote::unknown) {
        state = find_row_order(quad);
        // An unordered answer is kept too, so a failed pass is not repeated; after an edit without
        // lists_changed() the old answer would still be returned.
        quad.row_order.set(state);
    }
    return state;
}

}  // namespace

template <class C>
bool rows_in_order(const BasicQuadRecord<C>& quad) {
    return row_order(quad) != RowOrderNote::unordered;
}

// The template body is visible only here, so a further coefficient type needs its own
// instantiation to link.
template bool rows_in_order(const QuadRecord&);
template bool rows_in_order(const Quad64Record&);

}  // namespace kvx
