// Export of a quadratic expression as entries keyed by label pairs: sorted, equal keys summed.
#include "objective/export_dict.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include <oneapi/tbb/parallel_sort.h>

#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

// A term costs two or three dependent loads: a few times a cheap element.
constexpr std::size_t term_grain = cheap_grain / 4;

/// Calls fn(i, j, t) for the flat terms t in [begin, end) in order, stopping at its first failure.
template <class Fn>
Status for_terms(std::span<const std::size_t> offsets, std::size_t begin, std::size_t end, Fn&& fn) {
    // The last row starting at or before `begin` holds term `begin` (empty rows start at the same place).
    std::size_t i = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), begin) -
                                             offsets.begin()) - 1;
    for (std::size_t t = begin; t < end; ++i) {
        const std::size_t row_end = std::min(offsets[i + 1], end);
        for (; t < row_end; ++t) {
            if (Status status = fn(i, t - offsets[i], t); !status) return status;
        }
    }
    return success();
}

/// A term on its way to the sort: packed key ranks, flat position, coefficient.
struct Term {
    std::uint64_t key;
    std::uint64_t position;
    Coef value;
};

constexpr unsigned rank_bits = 32;

/// Ranks of the used variables by label pair, equal pairs sharing a rank; the pairs go to `labels`.
std::vector<std::uint32_t> rank_labels(const IndexListList& binindex_index,
                                       const std::vector<std::atomic<std::uint8_t>>& used,
                                       std::vector<LabelPair>& labels) {
    std::vector<Index> variables;
    for (std::size_t v = 0; v < used.size(); ++v) {
        if (used[v].load(std::memory_order_relaxed) != 0) variables.push_back(v);
    }
    const auto pair_of = [&](Index v) {
        const std::span<const Index> label = binindex_index[v];
        return LabelPair{label[0], label[1]};
    };
    std::sort(variables.begin(), variables.end(), [&](Index x, Index y) { return pair_of(x) < pair_of(y); });
    std::vector<std::uint32_t> rank(used.size());
    for (Index v : variables) {
        const LabelPair pair = pair_of(v);
        if (labels.empty() || labels.back() != pair) {
            // More distinct pairs than this would need more label lists than memory can hold.
            if (labels.size() > std::numeric_limits<std::uint32_t>::max()) {
                throw std::length_error("too many distinct label pairs");
            }
            labels.push_back(pair);
        }
        rank[v] = static_cast<std::uint32_t>(labels.size() - 1);
    }
    return rank;
}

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

}  // namespace

std::optional<Index> largest_labelled_variable(const QuadRecord& qubo, std::size_t table_length) {
    const std::size_t keyed_rows = std::min(qubo.index_list.size(), qubo.index_list_list.size());
    std::optional<Index> largest;
    for (std::size_t i = 0; i < keyed_rows; ++i) {
        const std::span<const Index> row = qubo.index_list_list[i];
        if (row.empty()) continue;
        bool beyond = false;  // the export fails in this row at the latest
        const auto note = [&](Index v) {
            if (v >= table_length) {
                beyond = true;
            } else {
                largest = std::max(largest.value_or(0), v);
            }
        };
        note(qubo.index_list[i]);
        for (Index v : row) note(v);
        if (beyond) break;
    }
    return largest;
}

Result<LabelledDict> quad_todict(const QuadRecord& qubo, const IndexListList& binindex_index) {
    return quad_todict(qubo, binindex_index, binindex_index.size());
}

Result<LabelledDict> quad_todict(const QuadRecord& qubo, const IndexListList& binindex_index, std::size_t table_length) {
    const std::size_t rows = qubo.index_list.size();
    const IndexList& row_variables = qubo.index_list;
    const IndexListList& columns = qubo.index_list_list;
    const CoefListList& coefs = qubo.coef_list_list;
    const Index* column_values = columns.values().data();

    // Keys: every label the terms use must exist. A term's flat position is its place in the
    // column values, so the row offsets of index_list_list number the terms.
    const std::size_t keyed_rows = std::min(rows, columns.size());
    const std::span<const std::size_t> offsets = columns.offsets().first(keyed_rows + 1);
    std::vector<std::atomic<std::uint8_t>> used(binindex_index.size());
    const auto check_label = [&](Index v) -> Status {
        if (v >= table_length) return out_of_bounds(table_length, v);
        if (v >= binindex_index.size()) return fail("the label table holds too few of its entries");
        const std::size_t labels = binindex_index.row_size(static_cast<std::size_t>(v));
        if (labels < 2) return out_of_bounds(labels, labels);
        // Most terms name variables already marked: reading keeps the cache line shared between threads.
        if (used[v].load(std::memory_order_relaxed) == 0) used[v].store(1, std::memory_order_relaxed);
        return success();
    };
    Status keys = parallel_for(offsets[keyed_rows], term_grain, [&](std::size_t begin, std::size_t end) {
        return for_terms(offsets, begin, end, [&](std::size_t i, std::size_t, std::size_t t) -> Status {
            if (Status status = check_label(row_variables[i]); !status) return status;
            return check_label(column_values[t]);
        });
    });
    if (!keys) return std::move(keys).failure();
    if (keyed_rows < rows) return out_of_bounds(columns.size(), keyed_rows);

    LabelledDict out;
    const std::vector<std::uint32_t> rank = rank_labels(binindex_index, used, out.labels);

    // Values, each term with the coefficient at its own row and position.
    const std::size_t valued_rows = std::min(rows, coefs.size());
    const std::size_t count = offsets[valued_rows];
    const auto terms = std::make_unique_for_overwrite<Term[]>(count);
    Status values = parallel_for(count, term_grain, [&](std::size_t begin, std::size_t end) {
        return for_terms(offsets, begin, end, [&](std::size_t i, std::size_t j, std::size_t t) -> Status {
            const std::span<const Coef> row = coefs[i];
            if (j >= row.size()) return out_of_bounds(row.size(), j);
            const std::uint64_t key = (std::uint64_t{rank[row_variables[i]]} << rank_bits) | rank[column_values[t]];
            terms[t] = Term{key, t, row[j]};
            return success();
        });
    });
    if (!values) return std::move(values).failure();
    if (valued_rows < rows) return out_of_bounds(coefs.size(), valued_rows);

    sort_terms(terms.get(), terms.get() + count);
    out.entries.reserve(count);
    for (std::size_t t = 0; t < count;) {
        const std::uint64_t key = terms[t].key;
        Coef sum = terms[t].value;
        for (++t; t < count && terms[t].key == key; ++t) sum = sum + terms[t].value;
        out.entries.push_back(LabelledEntry{static_cast<std::uint32_t>(key >> rank_bits),
                                            static_cast<std::uint32_t>(key), sum});
    }
    return out;
}

}  // namespace kvx
