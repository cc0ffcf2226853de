// The flat terms of a quadratic record, as every export reads them: term (i, j) of row
// i < len(index_list) has the key (index_list[i], index_list_list[i][j]) and the coefficient
// coef_list_list[i][j]; the terms are numbered row by row, then by position; terms of equal key
// are summed as a left fold in that order, keys ascending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

#include <oneapi/tbb/parallel_sort.h>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

/// Whether every term has its coefficient. Fails with the bounds message for a missing row of
/// index_list_list, then for a term without its coefficient (the lowest such row named), then for a
/// missing row of coef_list_list. O(1) for a record known to be in row order, O(rows) otherwise.
template <class C>
Status check_pairing(const BasicQuadRecord<C>& quad);

/// The offsets that number the terms of the first `rows` rows (rows <= len(index_list_list)): a
/// term's flat position is its place in the column values, so these are the column rows' own.
template <class C>
std::span<const std::size_t> term_offsets(const BasicQuadRecord<C>& quad, std::size_t rows) {
    return quad.index_list_list.offsets().first(rows + 1);
}

/// Calls fn(i, j, t) for the flat terms t in [begin, end) in order (term t is position j of row i),
/// until it returns false; returns whether the walk reached `end`.
template <class Fn>
[[gnu::always_inline]] inline bool walk_terms(std::span<const std::size_t> offsets, std::size_t begin,
                                              std::size_t end, Fn&& fn) {
    // The last row starting at or before `begin` holds term `begin` (empty rows start at the same place).
    std::size_t i = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), begin) -
                                             offsets.begin()) - 1;
    for (std::size_t t = begin; t < end; ++i) {
        const std::size_t row_start = offsets[i];
        const std::size_t row_end = std::min(offsets[i + 1], end);
        for (; t < row_end; ++t) {
            if (!fn(i, t - row_start, t)) return false;
        }
    }
    return true;
}

/// Sorts terms (each with a `key` and its flat `position`) by key, equal keys by position; on the
/// worker pool when there are many.
template <class Term>
void sort_terms(Term* begin, Term* end) {
    const auto before = [](const Term& x, const Term& y) {
        return x.key != y.key ? x.key < y.key : x.position < y.position;
    };
    if (static_cast<std::size_t>(end - begin) <= cheap_grain || !worker_pool_usable()) {
        std::sort(begin, end, before);
    } else {
        worker_pool().execute([&] { tbb::parallel_sort(begin, end, before); });
    }
}

/// The sum of the next term of a run of equal keys into the sum so far.
template <class C>
[[gnu::always_inline]] inline C add_term(C sum, std::type_identity_t<C> value) {
    return sum + value;
}

/// For sorted terms (each with a `key` and a `value`): emit(key, sum) once per distinct key, in
/// order, the sum a left fold over its terms in order.
template <class Term, class Emit>
void sum_equal_keys(const Term* begin, const Term* end, Emit&& emit) {
    for (const Term* t = begin; t != end;) {
        const auto key = t->key;
        auto sum = t->value;
        for (++t; t != end && t->key == key; ++t) sum = add_term(sum, t->value);
        emit(key, sum);
    }
}

/// The number of distinct keys among sorted terms.
template <class Term>
std::size_t count_keys(const Term* begin, const Term* end) {
    std::size_t count = 0;
    for (const Term* t = begin; t != end; ++t) count += t == begin || t->key != t[-1].key;
    return count;
}

}  // namespace kvx
