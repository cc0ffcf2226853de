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

#include "objective/term_walk.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

// A term costs two or three dependent loads: a few times a cheap element.
constexpr std::size_t term_grain = cheap_grain / 4;

/// A term on its way to the sort: packed key ranks, flat position, coefficient.
template <class C>
struct Term {
    std::uint64_t key;
    std::uint64_t position;
    C value;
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

}  // namespace

template <class C>
std::optional<Index> largest_labelled_variable(const BasicQuadRecord<C>& qubo, std::size_t table_length) {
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

template <class C>
Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>& qubo, const IndexListList& binindex_index) {
    return quad_todict(qubo, binindex_index, binindex_index.size());
}

template <class C>
Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>& qubo, const IndexListList& binindex_index,
                                         std::size_t table_length) {
    const std::size_t rows = qubo.index_list.size();
    const IndexList& row_variables = qubo.index_list;
    const IndexListList& columns = qubo.index_list_list;
    const Jagged<C>& coefs = qubo.coef_list_list;
    const Index* column_values = columns.values().data();

    // Keys: every label the terms use must exist.
    const std::size_t keyed_rows = std::min(rows, columns.size());
    const std::span<const std::size_t> offsets = term_offsets(qubo, keyed_rows);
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
        Status found = success();
        walk_terms(offsets, begin, end, [&](std::size_t i, std::size_t, std::size_t t) {
            found = check_label(row_variables[i]);
            if (found) found = check_label(column_values[t]);
            return bool(found);
        });
        return found;
    });
    if (!keys) return std::move(keys).failure();
    // Then the coefficients: with every key found, the rows and terms still without one.
    if (Status paired = check_pairing(qubo); !paired) return std::move(paired).failure();

    BasicLabelledDict<C> out;
    const std::vector<std::uint32_t> rank = rank_labels(binindex_index, used, out.labels);

    // Values, each term with the coefficient at its own row and position.
    const std::size_t count = offsets[rows];
    const auto terms = std::make_unique_for_overwrite<Term<C>[]>(count);
    Status values = parallel_for(count, term_grain, [&](std::size_t begin, std::size_t end) {
        walk_terms(offsets, begin, end, [&](std::size_t i, std::size_t j, std::size_t t) {
            const std::uint64_t key = (std::uint64_t{rank[row_variables[i]]} << rank_bits) | rank[column_values[t]];
            terms[t] = Term<C>{key, t, coefs[i][j]};
            return true;
        });
        return success();
    });
    (void)values;  // the body cannot fail

    sort_terms(terms.get(), terms.get() + count);
    out.entries.reserve(count);
    sum_equal_keys(terms.get(), terms.get() + count, [&](std::uint64_t key, C sum) {
        out.entries.push_back(BasicLabelledEntry<C>{static_cast<std::uint32_t>(key >> rank_bits),
                                                    static_cast<std::uint32_t>(key), sum});
    });
    return out;
}

#define KVX_EXPORT_DICT(C)                                                                                      \
    template std::optional<Index> largest_labelled_variable(const BasicQuadRecord<C>&, std::size_t);           \
    template Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>&, const IndexListList&);        \
    template Result<BasicLabelledDict<C>> quad_todict(const BasicQuadRecord<C>&, const IndexListList&, std::size_t);
KVX_EXPORT_DICT(Coef)
KVX_EXPORT_DICT(Coef64)
#undef KVX_EXPORT_DICT

}  // namespace kvx
