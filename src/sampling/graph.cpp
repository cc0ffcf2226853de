// Building the samplers' graph from coordinates in two passes (count, place), sorting rows only when
// the coordinates are not in row-major order.
#include "sampling/graph.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kvx::sampling {

double Graph::coupling(Slot i, Slot j) const {
    const auto row = neighbours(i);
    const auto at = std::lower_bound(row.begin(), row.end(), j);
    if (at == row.end() || *at != j) return 0.0;
    return weight[start[i] + static_cast<std::size_t>(at - row.begin())];
}

std::size_t Graph::bytes() const {
    return linear.size() * sizeof(double) + start.size() * sizeof(std::size_t) + neighbour.size() * sizeof(Slot) +
           weight.size() * sizeof(double);
}

namespace {

/// True when the off-diagonal entries come with row < col, rows ascending and columns ascending
/// within a row, no pair twice: then placing them in order leaves every row sorted.
bool row_major(std::span<const Index> row, std::span<const Index> col) {
    Index last_row = 0, last_col = 0;
    bool any = false;
    for (std::size_t k = 0; k < row.size(); ++k) {
        const Index r = row[k], c = col[k];
        if (r == c) continue;
        if (r > c) return false;
        if (any && (r < last_row || (r == last_row && c <= last_col))) return false;
        last_row = r;
        last_col = c;
        any = true;
    }
    return true;
}

/// Sorts each row by neighbour and sums the weights of a neighbour listed more than once (in the
/// order the entries came), then closes the gaps.
void sort_rows(Graph& g) {
    std::vector<std::pair<Slot, double>> pairs;
    std::size_t out = 0;
    for (std::size_t i = 0; i < g.variables; ++i) {
        const std::size_t begin = g.start[i], end = g.start[i + 1];
        pairs.clear();
        for (std::size_t k = begin; k < end; ++k) pairs.emplace_back(g.neighbour[k], g.weight[k]);
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        g.start[i] = out;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (k > 0 && pairs[k].first == pairs[k - 1].first) {
                g.weight[out - 1] += pairs[k].second;
            } else {
                g.neighbour[out] = pairs[k].first;
                g.weight[out] = pairs[k].second;
                ++out;
            }
        }
    }
    g.start[g.variables] = out;
    g.neighbour.resize(out);
    g.weight.resize(out);
    g.neighbour.shrink_to_fit();
    g.weight.shrink_to_fit();
}

}  // namespace

Graph build_graph(std::size_t variables, std::span<const Index> row, std::span<const Index> col,
                  std::span<const double> coef, double offset) {
    Graph g;
    g.variables = variables;
    g.offset = offset;
    g.linear.assign(variables, 0.0);
    g.start.assign(variables + 1, 0);
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (row[k] == col[k]) {
            g.linear[row[k]] += coef[k];
        } else {
            ++g.start[row[k] + 1];
            ++g.start[col[k] + 1];
        }
    }
    std::partial_sum(g.start.begin(), g.start.end(), g.start.begin());
    const std::size_t slots = g.start[variables];
    g.neighbour.resize(slots);
    g.weight.resize(slots);
    std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
    for (std::size_t k = 0; k < row.size(); ++k) {
        const Index r = row[k], c = col[k];
        if (r == c) continue;
        g.neighbour[fill[r]] = static_cast<Slot>(c);
        g.weight[fill[r]++] = coef[k];
        g.neighbour[fill[c]] = static_cast<Slot>(r);
        g.weight[fill[c]++] = coef[k];
    }
    if (!row_major(row, col)) sort_rows(g);
    for (const double h : g.linear) g.magnitude = std::max(g.magnitude, std::abs(h));
    for (const double w : g.weight) g.magnitude = std::max(g.magnitude, std::abs(w));
    return g;
}

}  // namespace kvx::sampling
