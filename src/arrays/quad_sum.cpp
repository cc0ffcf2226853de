// The weighted sum of many quadratic records: one k-way merge, or the pairwise fold it reproduces.
#include "arrays/quad_sum.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <type_traits>
#include <cstddef>
#include <utility>
#include <vector>

#include "arith/merge_rule.hpp"
#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "arrays/flat_quad.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

/// An operand that the fold reads, with the factor its coefficients are multiplied by.
template <class C>
struct Operand {
    const BasicQuadRecord<C>* quad;
    C factor;
};

/// The operands whose rows reach the fold's result, in order. Only the lengths of the index lists
/// and the factors decide it, as they decide add_quad's shortcuts: a zero factor or an empty
/// operand leaves the sum as it is, unless the sum so far has no rows, when the operand (scaled,
/// even by zero) replaces it.
template <class C>
std::vector<Operand<C>> contributing(std::span<const BasicQuadRecord<C>* const> quads, std::span<const C> factors) {
    const auto rows = [&](std::size_t i) { return quads[i]->index_list.size(); };
    std::vector<Operand<C>> used;
    const C f0 = factors[0], f1 = factors[1];
    if ((f0 == C(0) && f1 == C(0)) || (rows(0) == 0 && rows(1) == 0)) {
    } else if (f0 == C(0) || rows(0) == 0) {
        used.push_back({quads[1], f1});
    } else if (f1 == C(0) || rows(1) == 0) {
        used.push_back({quads[0], f0});
    } else {
        used.push_back({quads[0], f0});
        used.push_back({quads[1], f1});
    }
    for (std::size_t i = 2; i < quads.size(); ++i) {
        const bool sum_empty = std::all_of(used.begin(), used.end(),
                                           [](const Operand<C>& o) { return o.quad->index_list.empty(); });
        if (sum_empty && rows(i) == 0) {
            used.clear();
        } else if (sum_empty) {
            used.assign(1, Operand<C>{quads[i], factors[i]});
        } else if (factors[i] != C(0) && rows(i) != 0) {
            used.push_back({quads[i], factors[i]});
        }
    }
    return used;
}

template <class C>
Result<BasicQuadRecord<C>> literal_fold(std::span<const BasicQuadRecord<C>* const> quads, std::span<const C> factors) {
    Result<BasicQuadRecord<C>> sum = add_quad(*quads[0], *quads[1], factors[0], factors[1]);
    for (std::size_t i = 2; i < quads.size() && sum; ++i) sum = add_quad(sum.value(), *quads[i], C(1), factors[i]);
    return sum;
}

/// One row of one operand: its row variable, the operand's place in the merge, the row's position.
struct RowRef {
    Index variable;
    std::size_t operand;
    std::size_t row;
};

/// A row of the result: its variable and the operand rows folded into it, in operand order.
struct ResultRow {
    Index variable;
    std::size_t first;  // into the list of contributing RowRefs
    std::size_t last;
};

/// An entry of a row being merged: column, contributor (in fold order), coefficient times factor.
template <class C>
struct Entry {
    Index column;
    std::size_t contributor;
    C value;
};

/// Working lists of one task, reused from row to row.
template <class C>
struct Scratch {
    IndexList columns, merged_columns;
    std::vector<C> values, merged_values;
};

/// One operand row with its coefficients scaled by the operand's factor.
template <class C>
struct ScaledRow {
    std::span<const Index> columns;
    std::span<const C> coefs;
    C factor;

    ScaledRow(std::span<const Operand<C>> operands, const RowRef& ref)
        : columns(operands[ref.operand].quad->index_list_list[ref.row]),
          coefs(operands[ref.operand].quad->coef_list_list[ref.row]),
          factor(operands[ref.operand].factor) {}
};

/// Appends the walk of the fold's merge over (columns, values), the sum so far, and the next row:
/// columns in order, equal columns met together summed and dropped when the sum is zero. Flattened:
/// the appends are the loop, and with two instantiations calling them the compiler would leave
/// them out of line.
template <class C>
[[gnu::flatten]] void merge_two(std::span<const Index> columns, std::type_identity_t<std::span<const C>> values, const ScaledRow<C>& next,
               IndexList& out_columns, std::vector<C>& out_values) {
    std::size_t i = 0, j = 0;
    merge_runs(columns, next.columns, i, j, [&](MergeStep step) __attribute__((always_inline)) {
        if (step == MergeStep::left) {
            out_columns.push_back(columns[i]);
            out_values.push_back(values[i]);
        } else if (step == MergeStep::right) {
            out_columns.push_back(next.columns[j]);
            out_values.push_back(scaled(next.coefs[j], next.factor));
        } else if (const C sum = merged(values[i], scaled(next.coefs[j], next.factor)); kept(sum)) {
            out_columns.push_back(columns[i]);
            out_values.push_back(sum);
        }
        return true;
    });
    out_columns.insert(out_columns.end(), columns.begin() + i, columns.end());
    out_values.insert(out_values.end(), values.begin() + i, values.end());
    for (; j < next.columns.size(); ++j) {
        out_columns.push_back(next.columns[j]);
        out_values.push_back(scaled(next.coefs[j], next.factor));
    }
}

template <class C>
void append_scaled(const ScaledRow<C>& row, IndexList& out_columns, std::vector<C>& out_values) {
    out_columns.insert(out_columns.end(), row.columns.begin(), row.columns.end());
    for (C c : row.coefs) out_values.push_back(scaled(c, row.factor));
}

/// Rows of one variable that meet in more operands than this are merged by one sort instead of
/// one walk per operand.
constexpr std::size_t pairwise_limit = 8;

/// Appends the row of the result that the operand rows refs (in fold order) meet in: merged one
/// after the other as the fold merges them, or, for many rows, by one sort of all their entries:
/// for each column, the run of its entries in the sum so far is paired position by position with
/// the run in the next operand (pairs summed, zero sums dropped) and the longer run's rest kept
/// behind, which is what the walk does to runs of equal columns.
template <class C>
void merge_row(std::span<const Operand<C>> operands, std::span<const RowRef> refs, IndexList& out_columns,
               std::vector<C>& out_values, Scratch<C>& scratch) {
    const ScaledRow<C> first(operands, refs[0]);
    if (refs.size() == 1) {
        append_scaled(first, out_columns, out_values);
        return;
    }
    if (refs.size() <= pairwise_limit) {
        scratch.columns.clear();
        scratch.values.clear();
        append_scaled(first, scratch.columns, scratch.values);
        for (std::size_t c = 1; c + 1 < refs.size(); ++c) {
            scratch.merged_columns.clear();
            scratch.merged_values.clear();
            merge_two(scratch.columns, scratch.values, ScaledRow<C>(operands, refs[c]), scratch.merged_columns,
                      scratch.merged_values);
            std::swap(scratch.columns, scratch.merged_columns);
            std::swap(scratch.values, scratch.merged_values);
        }
        merge_two(scratch.columns, scratch.values, ScaledRow<C>(operands, refs.back()), out_columns, out_values);
        return;
    }
    std::vector<Entry<C>> entries;
    for (std::size_t c = 0; c < refs.size(); ++c) {
        const ScaledRow<C> row(operands, refs[c]);
        for (std::size_t j = 0; j < row.columns.size(); ++j) {
            entries.push_back({row.columns[j], c, scaled(row.coefs[j], row.factor)});
        }
    }
    // Gathered by contributor and position: a stable sort by column keeps that order within a column.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry<C>& x, const Entry<C>& y) { return x.column < y.column; });
    std::vector<C> run, next;
    for (std::size_t e = 0; e < entries.size();) {
        const Index column = entries[e].column;
        const std::size_t owner = entries[e].contributor;
        run.clear();
        for (; e < entries.size() && entries[e].column == column && entries[e].contributor == owner; ++e) {
            run.push_back(entries[e].value);
        }
        while (e < entries.size() && entries[e].column == column) {
            const std::size_t contributor = entries[e].contributor;
            std::size_t paired = 0;
            next.clear();
            for (; e < entries.size() && entries[e].column == column && entries[e].contributor == contributor; ++e) {
                if (paired < run.size()) {
                    const C sum = merged(run[paired], entries[e].value);
                    if (kept(sum)) next.push_back(sum);
                } else {
                    next.push_back(entries[e].value);
                }
                ++paired;
            }
            // Pairs first, then the rest of the longer run (the new entries were pushed above).
            for (std::size_t t = paired; t < run.size(); ++t) next.push_back(run[t]);
            std::swap(run, next);
        }
        for (C value : run) {
            out_columns.push_back(column);
            out_values.push_back(value);
        }
    }
}

/// The rows of the result in blocks, each built by one task into lists of its own.
template <class C>
struct Block {
    IndexList columns;
    std::vector<C> values;
    std::vector<std::size_t> lengths;
};

constexpr std::size_t block_rows = 256;

template <class C>
BasicQuadRecord<C> merge(std::span<const Operand<C>> operands) {
    // The operands' rows in order of their variable by a k-way merge of the row lists. The rows of
    // one variable: the r-th row of it in each operand meet in the r-th row of the result.
    using Cursor = std::pair<Index, std::size_t>;  // the next row variable of an operand, the operand
    std::priority_queue<Cursor, std::vector<Cursor>, std::greater<>> next;
    std::vector<std::size_t> position(operands.size(), 0);
    for (std::size_t s = 0; s < operands.size(); ++s) {
        if (!operands[s].quad->index_list.empty()) next.push({operands[s].quad->index_list[0], s});
    }
    std::vector<RowRef> lined_up;
    std::vector<ResultRow> rows;
    std::vector<std::size_t> meeting;  // operands with rows of the current variable, in order
    std::vector<std::pair<std::size_t, RowRef>> ranked;
    while (!next.empty()) {
        const Index variable = next.top().first;
        meeting.clear();
        while (!next.empty() && next.top().first == variable) {
            meeting.push_back(next.top().second);
            next.pop();
        }
        std::sort(meeting.begin(), meeting.end());
        ranked.clear();
        for (std::size_t s : meeting) {
            const IndexList& variables = operands[s].quad->index_list;
            std::size_t& k = position[s];
            for (std::size_t rank = 0; k < variables.size() && variables[k] == variable; ++k, ++rank) {
                ranked.push_back({rank, RowRef{variable, s, k}});
            }
            if (k < variables.size()) next.push({variables[k], s});
        }
        // Gathered by operand: stable by rank keeps the operand order within a rank.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t r = 0; r < ranked.size();) {
            const std::size_t first = lined_up.size();
            const std::size_t this_rank = ranked[r].first;
            for (; r < ranked.size() && ranked[r].first == this_rank; ++r) lined_up.push_back(ranked[r].second);
            rows.push_back({variable, first, lined_up.size()});
        }
    }

    const std::size_t n = rows.size();
    std::vector<Block<C>> blocks((n + block_rows - 1) / block_rows);
    Status merged = parallel_for(blocks.size(), 1, [&](std::size_t begin, std::size_t end) -> Status {
        Scratch<C> scratch;
        for (std::size_t b = begin; b < end; ++b) {
            Block<C>& block = blocks[b];
            for (std::size_t k = b * block_rows; k < std::min(n, (b + 1) * block_rows); ++k) {
                const std::size_t before = block.columns.size();
                merge_row(operands, std::span(lined_up).subspan(rows[k].first, rows[k].last - rows[k].first),
                          block.columns, block.values, scratch);
                block.lengths.push_back(block.columns.size() - before);
            }
        }
        return success();
    });
    (void)merged;  // the body cannot fail

    IndexList variables;
    variables.reserve(n);
    Offsets offsets(n + 1);
    offsets[0] = 0;
    for (std::size_t k = 0; k < n; ++k) {
        variables.push_back(rows[k].variable);
        offsets[k + 1] = offsets[k] + blocks[k / block_rows].lengths[k % block_rows];
    }
    // Each block's rows go straight to their place in the record's own storage.
    FlatColumns columns(offsets[n]);
    BasicFlatCoefs<C> values(offsets[n]);
    Status placed = parallel_for(blocks.size(), 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const auto at = static_cast<std::ptrdiff_t>(offsets[b * block_rows]);
            std::copy(blocks[b].columns.begin(), blocks[b].columns.end(), columns.begin() + at);
            std::copy(blocks[b].values.begin(), blocks[b].values.end(), values.begin() + at);
            blocks[b] = Block<C>();
        }
        return success();
    });
    (void)placed;  // the body cannot fail
    const bool distinct = std::adjacent_find(variables.begin(), variables.end()) == variables.end();
    BasicQuadRecord<C> out = quad_from_flat<C>(std::move(variables), std::move(columns), std::move(values), std::move(offsets));
    note_in_row_order(out, distinct);  // rows by variable, each the merge of rows in column order
    return out;
}

}  // namespace

template <class C>
Result<BasicQuadRecord<C>> sum_quads(std::span<const BasicQuadRecord<C>* const> quads, std::span<const C> factors) {
    if (quads.empty()) return BasicQuadRecord<C>{};
    if (quads.size() == 1) return times_quad(factors[0], *quads[0]);
    // Two operands: the fold is one merge already, and add_quad's is the fastest there is.
    if (quads.size() == 2) return add_quad(*quads[0], *quads[1], factors[0], factors[1]);
    const std::vector<Operand<C>> operands = contributing(quads, factors);
    const bool mergeable = std::all_of(operands.begin(), operands.end(),
                                       [](const Operand<C>& o) { return rows_in_order(*o.quad); });
    if (!mergeable) return literal_fold(quads, factors);
    return merge<C>(operands);
}

template Result<QuadRecord> sum_quads(std::span<const QuadRecord* const>, std::span<const Coef>);
template Result<Quad64Record> sum_quads(std::span<const Quad64Record* const>, std::span<const Coef64>);

}  // namespace kvx
