// The weighted sum of many quadratic records: one k-way merge, or the pairwise fold it reproduces.
#include "arrays/quad_sum.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "arrays/flat_quad.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

/// An operand that the fold reads, with the factor its coefficients are multiplied by.
struct Operand {
    const QuadRecord* quad;
    Coef factor;
};

/// The operands whose rows reach the fold's result, in order. Only the lengths of the index lists
/// and the factors decide it, as they decide add_quad's shortcuts: a zero factor or an empty
/// operand leaves the sum as it is, unless the sum so far has no rows, when the operand (scaled,
/// even by zero) replaces it.
std::vector<Operand> contributing(std::span<const QuadRecord* const> quads, std::span<const Coef> factors) {
    const auto rows = [&](std::size_t i) { return quads[i]->index_list.size(); };
    std::vector<Operand> used;
    const Coef f0 = factors[0], f1 = factors[1];
    if ((f0 == 0.0f && f1 == 0.0f) || (rows(0) == 0 && rows(1) == 0)) {
    } else if (f0 == 0.0f || rows(0) == 0) {
        used.push_back({quads[1], f1});
    } else if (f1 == 0.0f || rows(1) == 0) {
        used.push_back({quads[0], f0});
    } else {
        used.push_back({quads[0], f0});
        used.push_back({quads[1], f1});
    }
    for (std::size_t i = 2; i < quads.size(); ++i) {
        const bool sum_empty = std::all_of(used.begin(), used.end(),
                                           [](const Operand& o) { return o.quad->index_list.empty(); });
        if (sum_empty && rows(i) == 0) {
            used.clear();
        } else if (sum_empty) {
            used.assign(1, Operand{quads[i], factors[i]});
        } else if (factors[i] != 0.0f && rows(i) != 0) {
            used.push_back({quads[i], factors[i]});
        }
    }
    return used;
}

/// Rows in order of their row variable, columns in order within each row, all lists of one length.
bool in_row_order(const QuadRecord& quad) {
    const std::size_t n = quad.index_list.size();
    if (quad.index_list_list.size() != n || quad.coef_list_list.size() != n) return false;
    if (!std::is_sorted(quad.index_list.begin(), quad.index_list.end())) return false;
    for (std::size_t k = 0; k < n; ++k) {
        std::span<const Index> columns = quad.index_list_list[k];
        std::span<const Coef> coefs = quad.coef_list_list[k];
        if (columns.size() != coefs.size() || !std::is_sorted(columns.begin(), columns.end())) return false;
    }
    return true;
}

Result<QuadRecord> literal_fold(std::span<const QuadRecord* const> quads, std::span<const Coef> factors) {
    Result<QuadRecord> sum = add_quad(*quads[0], *quads[1], factors[0], factors[1]);
    for (std::size_t i = 2; i < quads.size() && sum; ++i) sum = add_quad(sum.value(), *quads[i], 1.0f, factors[i]);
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
struct Entry {
    Index column;
    std::size_t contributor;
    Coef value;
};

/// The merged row of the operand rows refs[first, last): for each column, the run of its entries
/// in the sum so far is paired position by position with the run in the next operand (pairs summed,
/// zero sums dropped) and the longer run's rest kept behind, as the pairwise merge of runs does.
void merge_row(std::span<const Operand> operands, std::span<const RowRef> refs, IndexList& columns,
               CoefList& values) {
    if (refs.size() == 1) {
        const Operand& operand = operands[refs[0].operand];
        std::span<const Index> cols = operand.quad->index_list_list[refs[0].row];
        std::span<const Coef> coefs = operand.quad->coef_list_list[refs[0].row];
        columns.assign(cols.begin(), cols.end());
        values.resize(coefs.size());
        for (std::size_t j = 0; j < coefs.size(); ++j) values[j] = coefs[j] * operand.factor;
        return;
    }
    std::vector<Entry> entries;
    for (std::size_t c = 0; c < refs.size(); ++c) {
        const Operand& operand = operands[refs[c].operand];
        std::span<const Index> cols = operand.quad->index_list_list[refs[c].row];
        std::span<const Coef> coefs = operand.quad->coef_list_list[refs[c].row];
        for (std::size_t j = 0; j < cols.size(); ++j) entries.push_back({cols[j], c, coefs[j] * operand.factor});
    }
    // Gathered by contributor and position: a stable sort by column keeps that order within a column.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.column < y.column; });
    CoefList run, next;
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
                    const Coef sum = run[paired] + entries[e].value;
                    if (sum != 0.0f) next.push_back(sum);
                } else {
                    next.push_back(entries[e].value);
                }
                ++paired;
            }
            // Pairs first, then the rest of the longer run (the new entries were pushed above).
            for (std::size_t t = paired; t < run.size(); ++t) next.push_back(run[t]);
            std::swap(run, next);
        }
        for (Coef value : run) {
            columns.push_back(column);
            values.push_back(value);
        }
    }
}

QuadRecord merge(std::span<const Operand> operands) {
    std::vector<RowRef> refs;
    for (std::size_t s = 0; s < operands.size(); ++s) {
        const IndexList& variables = operands[s].quad->index_list;
        for (std::size_t k = 0; k < variables.size(); ++k) refs.push_back({variables[k], s, k});
    }
    // Gathered by operand and position: stable by variable keeps each variable's rows in fold order.
    std::stable_sort(refs.begin(), refs.end(), [](const RowRef& x, const RowRef& y) { return x.variable < y.variable; });

    // The rows of one variable: the r-th row of it in each operand meet in the r-th row of the result.
    std::vector<RowRef> lined_up;
    lined_up.reserve(refs.size());
    std::vector<ResultRow> rows;
    std::vector<std::pair<std::size_t, RowRef>> ranked;
    for (std::size_t g = 0; g < refs.size();) {
        const Index variable = refs[g].variable;
        ranked.clear();
        std::size_t rank = 0;
        for (; g < refs.size() && refs[g].variable == variable; ++g) {
            rank = !ranked.empty() && ranked.back().second.operand == refs[g].operand ? rank + 1 : 0;
            ranked.push_back({rank, refs[g]});
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t r = 0; r < ranked.size();) {
            const std::size_t first = lined_up.size();
            const std::size_t this_rank = ranked[r].first;
            for (; r < ranked.size() && ranked[r].first == this_rank; ++r) lined_up.push_back(ranked[r].second);
            rows.push_back({variable, first, lined_up.size()});
        }
    }

    const std::size_t n = rows.size();
    std::vector<IndexList> row_columns(n);
    std::vector<CoefList> row_values(n);
    Status merged = parallel_for(n, 64, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t k = begin; k < end; ++k) {
            merge_row(operands, std::span(lined_up).subspan(rows[k].first, rows[k].last - rows[k].first),
                      row_columns[k], row_values[k]);
        }
        return success();
    });
    (void)merged;  // the body cannot fail

    IndexList variables(n);
    Offsets offsets(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        variables[k] = rows[k].variable;
        offsets[k + 1] = offsets[k] + row_columns[k].size();
    }
    IndexList columns(offsets[n]);
    CoefList values(offsets[n]);
    for (std::size_t k = 0; k < n; ++k) {
        std::copy(row_columns[k].begin(), row_columns[k].end(), columns.begin() + offsets[k]);
        std::copy(row_values[k].begin(), row_values[k].end(), values.begin() + offsets[k]);
    }
    return quad_from_flat(std::move(variables), std::move(columns), std::move(values), std::move(offsets));
}

}  // namespace

Result<QuadRecord> sum_quads(std::span<const QuadRecord* const> quads, std::span<const Coef> factors) {
    if (quads.empty()) return QuadRecord{};
    if (quads.size() == 1) return times_quad(factors[0], *quads[0]);
    const std::vector<Operand> operands = contributing(quads, factors);
    const bool mergeable = std::all_of(operands.begin(), operands.end(),
                                       [](const Operand& o) { return in_row_order(*o.quad); });
    if (!mergeable) return literal_fold(quads, factors);
    return merge(operands);
}

}  // namespace kvx
