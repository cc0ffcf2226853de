// A quadratic record from coordinate triples: a stable sort by row, then by column within each row.
#include "arrays/coo_build.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_sort.h>

#include "arrays/flat_quad.hpp"
#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

/// An entry on its way to its row: column, input position (which breaks ties), coefficient.
struct Item {
    Index col;
    std::size_t position;
    Coef coef;
};

/// The entries grouped by row variable (ascending, each group in input order), with the groups'
/// variables and bounds.
struct Grouped {
    std::unique_ptr<Item[]> items;
    IndexList row_variables;
    Offsets offsets;
};

Grouped group_by_row(std::span<const Index> rows, std::span<const Index> cols, std::span<const Coef> coefs) {
    const std::size_t n = rows.size();
    Grouped out{std::make_unique_for_overwrite<Item[]>(n), {}, {0}};
    const auto item = [&](std::size_t t) { return Item{cols[t], t, coefs[t]}; };
    if (std::is_sorted(rows.begin(), rows.end())) {
        for (std::size_t t = 0; t < n; ++t) {
            out.items[t] = item(t);
            if (t == 0 || rows[t] != rows[t - 1]) {
                if (t != 0) out.offsets.push_back(t);
                out.row_variables.push_back(rows[t]);
            }
        }
    } else if (const Index top = *std::max_element(rows.begin(), rows.end()); top < 4 * static_cast<Index>(n) + 4096) {
        // Dense enough for a counting sort: a histogram per chunk of the input, then each chunk
        // scatters its entries behind those of the chunks before it, which keeps the sort stable.
        // The chunks' histograms together stay within a few times the input's size.
        const std::size_t buckets = static_cast<std::size_t>(top) + 1;
        const std::size_t chunks =
            std::clamp<std::size_t>(std::min(n / cheap_grain, 2 * n / buckets), 1, worker_pool_size());
        const std::size_t chunk = (n + chunks - 1) / chunks;
        std::vector<Offsets> start(chunks, Offsets(buckets, 0));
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
            if (position != group_start) {
                out.row_variables.push_back(r);
                out.offsets.push_back(position);
            }
        }
        each_chunk([&](std::size_t c, std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) out.items[start[c][static_cast<std::size_t>(rows[t])]++] = item(t);
        });
        return out;
    } else {
        std::vector<std::pair<Index, std::size_t>> keyed(n);
        for (std::size_t t = 0; t < n; ++t) keyed[t] = {rows[t], t};
        // Positions are distinct, so this is stable by row.
        if (n <= cheap_grain || !worker_pool_usable()) {
            std::sort(keyed.begin(), keyed.end());
        } else {
            worker_pool().execute([&] { tbb::parallel_sort(keyed.begin(), keyed.end()); });
        }
        for (std::size_t t = 0; t < n; ++t) {
            out.items[t] = item(keyed[t].second);
            if (t == 0 || keyed[t].first != keyed[t - 1].first) {
                if (t != 0) out.offsets.push_back(t);
                out.row_variables.push_back(keyed[t].first);
            }
        }
    }
    if (n != 0) out.offsets.push_back(n);
    return out;
}

}  // namespace

QuadRecord quad_from_coo(std::span<const Index> rows, std::span<const Index> cols, std::span<const Coef> coefs) {
    const std::size_t n = rows.size();
    Grouped grouped = group_by_row(rows, cols, coefs);
    const Offsets& offsets = grouped.offsets;
    Item* items = grouped.items.get();

    // Columns ascending within each row, equal columns in input order.
    const std::size_t groups = grouped.row_variables.size();
    const auto by_column = [](const Item& x, const Item& y) { return x.col < y.col; };
    const auto by_column_then_position = [](const Item& x, const Item& y) {
        return x.col != y.col ? x.col < y.col : x.position < y.position;
    };
    Status sorted = parallel_for(groups, 1024, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t g = begin; g < end; ++g) {
            Item* first = items + offsets[g];
            Item* last = items + offsets[g + 1];
            if (!std::is_sorted(first, last, by_column)) std::sort(first, last, by_column_then_position);
        }
        return success();
    });
    (void)sorted;  // the body cannot fail

    IndexList columns(n);
    CoefList values(n);
    for (std::size_t t = 0; t < n; ++t) {
        columns[t] = items[t].col;
        values[t] = items[t].coef;
    }
    grouped.items.reset();
    return quad_from_flat(std::move(grouped.row_variables), std::move(columns), std::move(values),
                          std::move(grouped.offsets));
}

}  // namespace kvx
