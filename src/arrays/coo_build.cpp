// A quadratic record from coordinate triples: a stable sort by row, then by column within each row.
#include "arrays/coo_build.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_sort.h>

#include "arrays/flat_quad.hpp"
#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

/// The entries grouped by row variable (ascending), each group in input order: the flat columns
/// and coefficients of the record to be, its row variables and the bounds of its rows.
template <class C>
struct Grouped {
    FlatColumns columns;
    BasicFlatCoefs<C> values;
    IndexList row_variables;
    Offsets offsets = Offsets(1, 0);

    /// Starts a row at entry t.
    void start_row(Index variable, std::size_t t) {
        if (!row_variables.empty()) offsets.push_back(t);
        row_variables.push_back(variable);
    }
};

template <class C>
Grouped<C> group_by_row(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs) {
    const std::size_t n = rows.size();
    Grouped<C> out;
    if (std::is_sorted(rows.begin(), rows.end())) {
        out.columns.assign(cols.begin(), cols.end());
        out.values.assign(coefs.begin(), coefs.end());
        for (std::size_t t = 0; t < n; ++t) {
            if (t == 0 || rows[t] != rows[t - 1]) out.start_row(rows[t], t);
        }
    } else if (const Index top = *std::max_element(rows.begin(), rows.end()); top < 4 * static_cast<Index>(n) + 4096) {
        // Dense enough for a counting sort: a histogram per chunk of the input, then each chunk
        // scatters its entries behind those of the chunks before it, which keeps the sort stable.
        // The chunks' histograms together stay within a few times the input's size.
        const std::size_t buckets = static_cast<std::size_t>(top) + 1;
        const std::size_t chunks =
            std::clamp<std::size_t>(std::min(n / cheap_grain, 2 * n / buckets), 1, worker_pool_size());
        const std::size_t chunk = (n + chunks - 1) / chunks;
        std::vector<std::vector<std::size_t>> start(chunks, std::vector<std::size_t>(buckets, 0));
        const auto each_chunk = [&](auto&& body) {
            Status done = parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) -> Status {
                for (std::size_t c = begin; c < end; ++c) body(c, c * chunk, std::min(n, (c + 1) * chunk));
                return success();
            });
            (void)done;  // the bodies cannot fail
        };
        each_chunk([&](std::size_t c, std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) ++start[c][static_cast<std::size_t>(rows[t])];
        });
        std::size_t position = 0;
        for (std::size_t r = 0; r < buckets; ++r) {
            const std::size_t group_start = position;
            for (std::size_t c = 0; c < chunks; ++c) position += std::exchange(start[c][r], position);
            if (position != group_start) out.start_row(r, group_start);
        }
        out.columns.resize(n);
        out.values.resize(n);
        each_chunk([&](std::size_t c, std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const std::size_t at = start[c][static_cast<std::size_t>(rows[t])]++;
                out.columns[at] = cols[t];
                out.values[at] = coefs[t];
            }
        });
    } else {
        std::vector<std::pair<Index, std::size_t>> keyed(n);
        for (std::size_t t = 0; t < n; ++t) keyed[t] = {rows[t], t};
        // Positions are distinct, so this is stable by row.
        if (n <= cheap_grain || !worker_pool_usable()) {
            std::sort(keyed.begin(), keyed.end());
        } else {
            worker_pool().execute([&] { tbb::parallel_sort(keyed.begin(), keyed.end()); });
        }
        out.columns.resize(n);
        out.values.resize(n);
        for (std::size_t t = 0; t < n; ++t) {
            out.columns[t] = cols[keyed[t].second];
            out.values[t] = coefs[keyed[t].second];
            if (t == 0 || keyed[t].first != keyed[t - 1].first) out.start_row(keyed[t].first, t);
        }
    }
    if (n != 0) out.offsets.push_back(n);
    return out;
}

/// Sorts one row's entries by column, equal columns kept in the order they came.
template <class C>
void sort_row(Index* columns, C* values, std::size_t length) {
    if (length > 32) {
        std::vector<std::pair<Index, C>> entries(length);
        for (std::size_t j = 0; j < length; ++j) entries[j] = {columns[j], values[j]};
        std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t j = 0; j < length; ++j) std::tie(columns[j], values[j]) = entries[j];
        return;
    }
    // Rows are short in most inputs: an insertion sort, stable and free of allocations.
    for (std::size_t i = 1; i < length; ++i) {
        const Index column = columns[i];
        const C value = values[i];
        std::size_t j = i;
        for (; j > 0 && column < columns[j - 1]; --j) {
            columns[j] = columns[j - 1];
            values[j] = values[j - 1];
        }
        columns[j] = column;
        values[j] = value;
    }
}

}  // namespace

template <class C>
BasicQuadRecord<C> quad_from_coo(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs) {
    Grouped<C> grouped = group_by_row(rows, cols, coefs);
    const Offsets& offsets = grouped.offsets;
    // Columns ascending within each row, equal columns in input order.
    Status sorted = parallel_for(grouped.row_variables.size(), 1024, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t g = begin; g < end; ++g) {
            Index* first = grouped.columns.data() + offsets[g];
            Index* last = grouped.columns.data() + offsets[g + 1];
            if (!std::is_sorted(first, last)) {
                sort_row(first, grouped.values.data() + offsets[g], static_cast<std::size_t>(last - first));
            }
        }
        return success();
    });
    (void)sorted;  // the body cannot fail
    BasicQuadRecord<C> out = quad_from_flat<C>(std::move(grouped.row_variables), std::move(grouped.columns),
                                    std::move(grouped.values), std::move(grouped.offsets));
    note_in_row_order(out, true);  // one row per variable, ascending, its columns sorted
    return out;
}

template QuadRecord quad_from_coo(std::span<const Index>, std::span<const Index>, std::span<const Coef>);
template Quad64Record quad_from_coo(std::span<const Index>, std::span<const Index>, std::span<const Coef64>);

}  // namespace kvx
