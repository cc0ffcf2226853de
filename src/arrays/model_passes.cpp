// Single passes over records for the modelling layer.
#include "arrays/model_passes.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>
#include <vector>

#include "arrays/coo_build.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

// Converts between quadratic records, flat arrays and coordinate triples, in one pass where the
// order of the input allows it. Functions that take arrays from outside check lengths, order and
// limits and answer with a Refusal naming the argument, while flat_view returns nothing when a
// record has no flat form. Large copies are split over the worker pool. Input order decides the
// path: lin_as_diagonal hands unsorted indices to quad_from_coo, and split_qubo refuses unsorted
// keys but folds entries below the diagonal through a second, merging pass.
std::string text(Index value) { return std::to_string(value); }

/// The first entry at or past limit, as a refusal of `argument`.
std::optional<Refusal> check_below(std::span<const Index> values, Index limit, const char* argument) {
    // The limit is exclusive: with limit 4, the values 0 to 3 pass and 4 is refused.
    const auto* at = std::find_if(values.data(), values.data() + values.size(), [&](Index v) { return v >= limit; });
    if (at == values.data() + values.size()) return std::nullopt;
    const auto k = static_cast<std::size_t>(at - values.data());
    return Refusal{argument, std::string(argument) + "[" + std::to_string(k) + "] is " + text(*at) +
                                 ", not below the limit " + text(limit)};
}


}  // namespace

// Turns each linear term on v into a quadratic term (v, v). Repeated indices stay separate entries
// of one row, and coef must be at least as long as index_list, since it is read at each index
// position without a check.
template <class C>
BasicQuadRecord<C> lin_as_diagonal(BasicLinView<C> lin) {
    const std::span<const Index> index = lin.index_list;
    const std::span<const C> coef = lin.coef_list;
    if (!std::is_sorted(index.begin(), index.end())) return quad_from_coo(index, index, coef);
    // Already grouped by row and, within a row, by column (all columns of row i are i): each run of
    // equal indices is one row, its entries in input order, as the stable sort would leave them.
    const std::size_t n = index.size();
    BasicQuadRecord<C> out;
    out.index_list.reserve(n);
    // There are at most n rows and exactly n entries, so n bounds both.
    JaggedWriter<Index> columns(n, n);
    JaggedWriter<C> coefs(n, n);
    for (std::size_t t = 0; t < n; ++t) {
        // Indices 2, 2, 5 with coefficients 1, 3, 4 give row 2 with entries 1 and 3, then row 5
        // with entry 4. Both writers open their rows here together, which keeps their offsets
        // identical.
        if (t == 0 || index[t] != index[t - 1]) {
            out.index_list.push_back(index[t]);
            columns.open_row();
            coefs.open_row();
        }
        columns.push_back(index[t]);
        coefs.push_back(coef[t]);
    }
    // Repeated indices leave fewer rows than the n reserved, so the spare room is offered back.
    if (out.index_list.size() != n) out.index_list.shrink_to_fit();
    out.index_list_list = std::move(columns).finish();
    out.coef_list_list = std::move(coefs).finish();
    return out;
}

// Borrows the record's arrays without copying, so the record must outlive the view and stay
// unchanged while it is used.
template <class C>
std::optional<BasicFlatQuadView<C>> flat_view(const BasicQuadRecord<C>& quad) noexcept {
    const std::size_t rows = quad.index_list.size();
    // One offsets list has to serve both columns and coefficients. Offsets 0, 2, 3 against 0, 1, 3
    // have equal totals but split the rows differently, so such a record has no flat view.
    if (quad.index_list_list.size() != rows || quad.coef_list_list.size() != rows ||
        !std::ranges::equal(quad.index_list_list.offsets(), quad.coef_list_list.offsets())) {
        return std::nullopt;
    }
    // The offsets are reinterpreted in place as Index values, which needs both types to be equally
    // wide.
    static_assert(sizeof(std::size_t) == sizeof(Index));
    const std::span<const std::size_t> offsets = quad.index_list_list.offsets();
    return BasicFlatQuadView<C>{quad.index_list,
                        {reinterpret_cast<const Index*>(offsets.data()), offsets.size()},
                        quad.index_list_list.values(),
                        quad.coef_list_list.values()};
}

// The destination must have room for values.size() elements and must not overlap the source, as
// chunks are copied concurrently.
template <class T>
void copy_values(std::span<const T> values, T* out) {
    // A chunk of 1 MiB or more: a copy is bound by memory bandwidth and fresh pages, which several
    // threads share out better than one.
    constexpr std::size_t grain = (std::size_t{1} << 20) / sizeof(T);
    Status copied = parallel_for(values.size(), grain, [&](std::size_t begin, std::size_t end) -> Status {
        std::copy(values.data() + begin, values.data() + end, out + begin);
        return success();
    });
    (void)copied;  // the body cannot fail
}

template void copy_values<Index>(std::span<const Index>, Index*);
template void copy_values<Coef>(std::span<const Coef>, Coef*);
template void copy_values<Coef64>(std::span<const Coef64>, Coef64*);

namespace {

/// copy_values for indices, which also finds the first one at or past limit (nothing when none is).
std::optional<std::size_t> copy_below(std::span<const Index> values, Index* out, Index limit) {
    constexpr std::size_t grain = (std::size_t{1} << 20) / sizeof(Index);
    // The length stands for "none found", because no valid position can equal it.
    std::atomic<std::size_t> first{values.size()};
    Status copied = parallel_for(values.size(), grain, [&](std::size_t begin, std::size_t end) -> Status {
        std::copy(values.data() + begin, values.data() + end, out + begin);
        // Each chunk stops at its own first offender, so the lowest of these over all chunks is
        // the first in the whole list.
        const Index* at = std::find_if(out + begin, out + end, [&](Index v) { return v >= limit; });
        if (at != out + end) {
            const auto k = static_cast<std::size_t>(at - out);
            std::size_t seen = first.load();
            // Lowers the shared minimum. A failed exchange reloads seen, and the loop ends once k
            // is stored or another chunk holds a position at or below it. If chunks find 200000
            // and 5, the result is 5 in either order.
            while (k < seen && !first.compare_exchange_weak(seen, k)) {
            }
        }
        return success();
    });
    (void)copied;  // the body cannot fail
    if (first.load() == values.size()) return std::nullopt;
    return first.load();
}

}  // namespace

// Copies the flat arrays into a record after validating them. The offsets are checked before
// anything is laid out from them, and a bad row variable is reported before a bad column.
template <class C>
Checked<BasicQuadRecord<C>> quad_from_flat_view(const BasicFlatQuadView<C>& flat, std::optional<Index> limit) {
    const std::span<const Index> offsets = flat.offsets;
    const std::size_t rows = flat.rows.size();
    // This comes first because the checks below read offsets[0] and offsets[rows]. Even zero rows
    // need one offset.
    if (offsets.size() != rows + 1) {
        return Refusal{"offsets", "expected " + std::to_string(rows + 1) + " offsets (one more than the " +
                                      std::to_string(rows) + " rows), got " + std::to_string(offsets.size())};
    }
    if (offsets[0] != 0) return Refusal{"offsets", "offsets[0] is " + text(offsets[0]) + ", not 0"};
    // Equal neighbours are allowed and mean an empty row: offsets 0, 2, 2 describe a row of two
    // entries and one of none.
    for (std::size_t k = 1; k <= rows; ++k) {
        if (offsets[k] < offsets[k - 1]) {
            return Refusal{"offsets", "offsets[" + std::to_string(k) + "] is " + text(offsets[k]) + ", below offsets[" +
                                          std::to_string(k - 1) + "] = " + text(offsets[k - 1])};
        }
    }
    // Together with the zero start and the ascending order, this keeps every row's range inside
    // columns.
    if (offsets[rows] != flat.columns.size()) {
        return Refusal{"offsets", "the last offset is " + text(offsets[rows]) + ", but columns holds " +
                                      std::to_string(flat.columns.size()) + " entries"};
    }
    // Coefficients are later copied in full into storage laid out from the same offsets, so a
    // longer list would write past its end.
    if (flat.coefs.size() != flat.columns.size()) {
        return Refusal{"coefs", "length " + std::to_string(flat.coefs.size()) + " differs from the length " +
                                    std::to_string(flat.columns.size()) + " of columns"};
    }
    if (limit) {
        if (auto refused = check_below(flat.rows, *limit, "rows")) return *std::move(refused);
    }
    BasicQuadRecord<C> out;
    // With no rows the checks above have forced the single offset to 0 and both entry lists to be
    // empty, so no data is dropped.
    if (rows == 0) return out;  // an empty record allocates nothing
    const std::span<const std::size_t> bounds(reinterpret_cast<const std::size_t*>(offsets.data()), offsets.size());
    out.index_list_list = IndexListList::with_offsets(bounds);
    // The columns are checked as they are copied, while they are in cache.
    Index* columns = out.index_list_list.values().data();
    if (!limit) {
        copy_values(flat.columns, columns);
    } else if (const auto bad = copy_below(flat.columns, columns, *limit)) {
        return Refusal{"columns", "columns[" + std::to_string(*bad) + "] is " + text(columns[*bad]) +
                                      ", not below the limit " + text(*limit)};
    }
    out.index_list.assign(flat.rows.begin(), flat.rows.end());
    out.coef_list_list = Jagged<C>::with_offsets(bounds);
    copy_values(flat.coefs, out.coef_list_list.values().data());
    return out;
}

// Separates diagonal entries, which go to linear, from pairs, which come out with row < col in
// ascending key order. An entry (r, c) below the diagonal is folded onto (c, r).
template <class C>
Checked<SplitQubo> split_qubo(std::span<const Index> rows, std::span<const Index> cols, std::span<const C> coefs,
                              std::size_t n) {
    const std::size_t m = rows.size();
    for (auto [name, length] : {std::pair{"col", cols.size()}, std::pair{"coef", coefs.size()}}) {
        if (length != m) {
            return Refusal{name, "length " + std::to_string(length) + " differs from the length " + std::to_string(m) +
                                     " of row"};
        }
    }
    SplitQubo out;
    out.linear = OwnedArray<double>::uninitialised(n);
    // Variables without a diagonal entry keep this 0.0.
    std::fill_n(out.linear.data.get(), n, 0.0);
    out.rows = OwnedArray<Index>::uninitialised(m);
    out.cols = OwnedArray<Index>::uninitialised(m);
    out.coefs = OwnedArray<double>::uninitialised(m);
    std::vector<std::tuple<Index, Index, C>> lower;  // below the diagonal, as (column, row, coef)
    std::size_t written = 0;
    for (std::size_t t = 0; t < m; ++t) {
        const Index r = rows[t], c = cols[t];
        // The range test precedes any write, since r indexes linear, which has n elements.
        if (r >= n || c >= n) {
            return Refusal{r >= n ? "row" : "col", "entry " + std::to_string(t) + " is (" + text(r) + ", " + text(c) +
                                                       "), not within the " + std::to_string(n) + " variables"};
        }
        // Strict order also rules out duplicates, so a diagonal slot is assigned at most once and
        // a folded pair has at most two contributions.
        if (t > 0 && std::pair{r, c} <= std::pair{rows[t - 1], cols[t - 1]}) {
            return Refusal{"row", "entry " + std::to_string(t) + " is (" + text(r) + ", " + text(c) +
                                      "): the keys are not strictly ascending"};
        }
        if (r == c) {
            out.linear[r] = static_cast<double>(coefs[t]);
        } else if (r < c) {
            out.rows[written] = r;
            out.cols[written] = c;
            out.coefs[written] = static_cast<double>(coefs[t]);
            ++written;
        } else {
            lower.emplace_back(c, r, coefs[t]);
        }
    }
    if (!lower.empty()) {
        // The rare unfolded input: merge the entries above the diagonal, in key order, with those
        // below it sorted by their folded key; a pair sums the upper entry first, as it comes first.
        std::sort(lower.begin(), lower.end(), [](const auto& x, const auto& y) {
            return std::pair{std::get<0>(x), std::get<1>(x)} < std::pair{std::get<0>(y), std::get<1>(y)};
        });
        // The first pass wrote the upper entries without gaps for the folded ones, so the output
        // is rebuilt from the start, reading the inputs again. It still fits, as each output uses
        // up at least one of the m entries.
        written = 0;
        std::size_t low = 0;
        const auto emit = [&](Index r, Index c, C value) {
            out.rows[written] = r;
            out.cols[written] = c;
            out.coefs[written] = static_cast<double>(value);
            ++written;
        };
        const auto emit_lower_before = [&](std::pair<Index, Index> key) {
            for (; low < lower.size() && std::pair{std::get<0>(lower[low]), std::get<1>(lower[low])} < key; ++low) {
                emit(std::get<0>(lower[low]), std::get<1>(lower[low]), std::get<2>(lower[low]));
            }
        };
        for (std::size_t t = 0; t < m; ++t) {
            const Index r = rows[t], c = cols[t];
            if (r >= c) continue;
            // Strictly smaller keys go out first, so a folded entry with this same key is still
            // waiting at low to be added. Given (0, 1) = 2 and (1, 0) = 3, lower holds (0, 1, 3)
            // and the pair comes out once as 5.
            emit_lower_before({r, c});
            C value = coefs[t];
            if (low < lower.size() && std::get<0>(lower[low]) == r && std::get<1>(lower[low]) == c) {
                // The sum is taken in C, and emit converts it to double afterwards.
                value = value + std::get<2>(lower[low++]);
            }
            emit(r, c, value);
        }
        // Each folded key has both parts below n, so this bound flushes whatever follows the last
        // upper entry.
        emit_lower_before({n, n});
    }
    out.rows.size = out.cols.size = out.coefs.size = written;  // the room of the diagonal stays unused
    return out;
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// coefficient types instantiated here.
#define KVX_MODEL_PASSES(C)                                                                                      \
    template BasicQuadRecord<C> lin_as_diagonal(BasicLinView<C>);                                                \
    template std::optional<BasicFlatQuadView<C>> flat_view(const BasicQuadRecord<C>&) noexcept;                  \
    template Checked<BasicQuadRecord<C>> quad_from_flat_view(const BasicFlatQuadView<C>&, std::optional<Index>); \
    template Checked<SplitQubo> split_qubo(std::span<const Index>, std::span<const Index>, std::span<const C>,   \
                                           std::size_t);
KVX_MODEL_PASSES(Coef)
KVX_MODEL_PASSES(Coef64)
#undef KVX_MODEL_PASSES

}  // namespace kvx
