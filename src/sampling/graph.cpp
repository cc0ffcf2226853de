// Building the samplers' graph from coordinates in two passes (count, place), sorting rows only when
// the coordinates are not in row-major order.
#include "sampling/graph.hpp"

#include "parallel/parallel_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

/// An entry sorted into the band of the row it is placed in.
struct Placed {
    Slot row, other;
    double weight;
};

/// Runs body over [0, n) on the worker pool; the bodies here cannot fail (an exception thrown by
/// one, such as std::bad_alloc, reaches the caller).
template <class Body>
void in_parallel(std::size_t n, Body&& body) {
    Status status = parallel_for(n, 1, std::forward<Body>(body));
    (void)status;
}

constexpr int band_shift = 14;                 // 16384 rows a band: their counters stay in cache
constexpr std::size_t chunk_entries = 1 << 16;  // entries a task reads

/// Sorts each row by neighbour and sums the weights of a neighbour listed more than once (in the
/// order the entries came), then closes the gaps. Rows are sorted band by band on the worker pool
/// (each within its own place; short rows by insertion, which keeps equal neighbours in order and
/// allocates nothing), then moved together when some neighbours were merged.
void sort_rows(Graph& g) {
    const std::size_t variables = g.variables;
    const std::size_t bands = (variables >> band_shift) + 1;
    std::vector<std::size_t> kept(variables + 1, 0);  // kept[i + 1]: row i's length once merged
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        std::vector<std::pair<Slot, double>> pairs;
        for (std::size_t band = first_band; band < last_band; ++band) {
            const std::size_t first = band << band_shift;
            const std::size_t last = std::min(variables, first + (std::size_t{1} << band_shift));
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t begin = g.start[i], end = g.start[i + 1];
                pairs.clear();
                for (std::size_t k = begin; k < end; ++k) pairs.emplace_back(g.neighbour[k], g.weight[k]);
                const auto by_neighbour = [](const auto& a, const auto& b) { return a.first < b.first; };
                if (pairs.size() <= 16) {
                    for (std::size_t k = 1; k < pairs.size(); ++k) {
                        const auto item = pairs[k];
                        std::size_t at = k;
                        for (; at > 0 && item.first < pairs[at - 1].first; --at) pairs[at] = pairs[at - 1];
                        pairs[at] = item;
                    }
                } else {
                    std::stable_sort(pairs.begin(), pairs.end(), by_neighbour);
                }
                std::size_t out = begin;
                for (std::size_t k = 0; k < pairs.size(); ++k) {
                    if (k > 0 && pairs[k].first == pairs[k - 1].first) {
                        g.weight[out - 1] += pairs[k].second;
                    } else {
                        g.neighbour[out] = pairs[k].first;
                        g.weight[out] = pairs[k].second;
                        ++out;
                    }
                }
                kept[i + 1] = out - begin;
            }
        }
        return success();
    });
    std::partial_sum(kept.begin(), kept.end(), kept.begin());
    const std::size_t slots = kept[variables];
    if (slots == g.start[variables]) return;  // no neighbour twice: every row is where it was
    Array<Slot> neighbour(slots);
    Array<double> weight(slots);
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        for (std::size_t band = first_band; band < last_band; ++band) {
            const std::size_t first = band << band_shift;
            const std::size_t last = std::min(variables, first + (std::size_t{1} << band_shift));
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t from = g.start[i], length = kept[i + 1] - kept[i];
                std::copy_n(g.neighbour.begin() + static_cast<std::ptrdiff_t>(from), length,
                            neighbour.begin() + static_cast<std::ptrdiff_t>(kept[i]));
                std::copy_n(g.weight.begin() + static_cast<std::ptrdiff_t>(from), length,
                            weight.begin() + static_cast<std::ptrdiff_t>(kept[i]));
            }
        }
        return success();
    });
    g.neighbour = std::move(neighbour);
    g.weight = std::move(weight);
    std::copy(kept.begin(), kept.end(), g.start.begin());
}

template <class Coef>
Graph build(std::size_t variables, std::span<const Index> row, std::span<const Index> col, std::span<const Coef> coef,
            double offset) {
    Graph g;
    g.variables = variables;
    g.offset = offset;
    // Every entry goes to the band of each row it is placed in: an entry (r, c), r != c, into row
    // max(r, c) as a lower entry and into row min(r, c) as an upper one; a diagonal entry into its
    // row's linear term. A row then holds its lower entries, then its upper ones, each in input
    // order, which is row-major order when the input is. Entries are spread over the bands in
    // chunks, chunk by chunk within a band, so that input order is kept for any number of threads;
    // then each band is summed, counted and placed on its own, within memory that stays in cache.
    const std::size_t bands = (variables >> band_shift) + 1;
    const std::size_t entries = row.size();
    const std::size_t chunks = (entries + chunk_entries - 1) / chunk_entries;
    enum Kind { lower, upper, diagonal };
    // counts[(chunk * 3 + kind) * bands + band]: then, after the prefix sum, where each starts
    std::vector<std::size_t> counts(chunks * 3 * bands + 1, 0);
    auto slot = [&](std::size_t chunk, Kind kind, std::size_t band) -> std::size_t& {
        return counts[(chunk * 3 + kind) * bands + band];
    };
    // visit(chunk, k, r, c) for every entry, the chunks on the worker pool
    auto each_entry = [&](auto&& visit) {
        in_parallel(chunks, [&](std::size_t first, std::size_t last) -> Status {
            for (std::size_t t = first; t < last; ++t) {
                const std::size_t end = std::min(entries, (t + 1) * chunk_entries);
                for (std::size_t k = t * chunk_entries; k < end; ++k) visit(t, k, row[k], col[k]);
            }
            return success();
        });
    };
    each_entry([&](std::size_t t, std::size_t, Index r, Index c) {
        if (r == c) {
            ++slot(t, diagonal, r >> band_shift);
        } else {
            ++slot(t, lower, std::max(r, c) >> band_shift);
            ++slot(t, upper, std::min(r, c) >> band_shift);
        }
    });
    // Band-major order: band b's lower entries of every chunk, its upper ones, its diagonal ones.
    std::vector<std::size_t> band_begin(bands + 1, 0);
    std::array<std::vector<std::size_t>, 3> kind_begin;
    for (auto& v : kind_begin) v.assign(bands, 0);
    {
        std::size_t total = 0;
        for (std::size_t band = 0; band < bands; ++band) {
            band_begin[band] = total;
            for (int kind = lower; kind <= diagonal; ++kind) {
                kind_begin[kind][band] = total;
                for (std::size_t t = 0; t < chunks; ++t) {
                    const std::size_t n = slot(t, static_cast<Kind>(kind), band);
                    slot(t, static_cast<Kind>(kind), band) = total;
                    total += n;
                }
            }
        }
        band_begin[bands] = total;
    }
    Array<Placed> placed(band_begin[bands]);
    each_entry([&](std::size_t t, std::size_t k, Index r, Index c) {
        if (r == c) {
            placed[slot(t, diagonal, r >> band_shift)++] = {static_cast<Slot>(r), 0, coef[k]};
        } else {
            const Index hi = std::max(r, c), lo = std::min(r, c);
            placed[slot(t, lower, hi >> band_shift)++] = {static_cast<Slot>(hi), static_cast<Slot>(lo), coef[k]};
            placed[slot(t, upper, lo >> band_shift)++] = {static_cast<Slot>(lo), static_cast<Slot>(hi), coef[k]};
        }
    });
    counts = {};
    // Per band: linear terms and row lengths, then (after the rows' starts are known) the places.
    g.linear.resize(variables);
    g.start.resize(variables + 1);
    auto rows_of = [&](std::size_t band) {
        const std::size_t first = band << band_shift;
        return std::pair{first, std::min(variables, first + (std::size_t{1} << band_shift))};
    };
    std::vector<std::size_t> band_slots(bands + 1, 0);
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        for (std::size_t band = first_band; band < last_band; ++band) {
            const auto [first, last] = rows_of(band);
            for (std::size_t i = first; i < last; ++i) {
                g.linear[i] = 0.0;
                g.start[i] = 0;
            }
            for (std::size_t k = kind_begin[diagonal][band]; k < band_begin[band + 1]; ++k) {
                g.linear[placed[k].row] += placed[k].weight;
            }
            for (std::size_t k = band_begin[band]; k < kind_begin[diagonal][band]; ++k) ++g.start[placed[k].row];
            band_slots[band + 1] = kind_begin[diagonal][band] - band_begin[band];
        }
        return success();
    });
    std::partial_sum(band_slots.begin(), band_slots.end(), band_slots.begin());
    const std::size_t slots = band_slots[bands];
    g.neighbour.resize(slots);
    g.weight.resize(slots);
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        std::vector<std::size_t> fill;
        for (std::size_t band = first_band; band < last_band; ++band) {
            const auto [first, last] = rows_of(band);
            std::size_t at = band_slots[band];
            fill.resize(last - first);
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t length = g.start[i];
                g.start[i] = at;
                fill[i - first] = at;
                at += length;
            }
            // lower entries first (they come first in the band), then upper ones
            for (std::size_t k = band_begin[band]; k < kind_begin[diagonal][band]; ++k) {
                const std::size_t to = fill[placed[k].row - first]++;
                g.neighbour[to] = placed[k].other;
                g.weight[to] = placed[k].weight;
            }
        }
        return success();
    });
    g.start[variables] = slots;
    placed = {};
    // Each row is in order with no neighbour twice when the input came row by row; otherwise sort.
    std::vector<std::uint8_t> band_sorted(bands, 1);
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        for (std::size_t band = first_band; band < last_band; ++band) {
            const auto [first, last] = rows_of(band);
            for (std::size_t i = first; i < last && band_sorted[band]; ++i) {
                for (std::size_t k = g.start[i] + 1; k < g.start[i + 1]; ++k) {
                    if (g.neighbour[k] <= g.neighbour[k - 1]) {
                        band_sorted[band] = 0;
                        break;
                    }
                }
            }
        }
        return success();
    });
    if (std::find(band_sorted.begin(), band_sorted.end(), 0) != band_sorted.end()) sort_rows(g);
    struct Scales {
        double magnitude = 0.0, largest_rise = 0.0, typical_sum = 0.0, smallest = std::numeric_limits<double>::infinity();
    };
    std::vector<Scales> band_scales(bands);
    in_parallel(bands, [&](std::size_t first_band, std::size_t last_band) -> Status {
        for (std::size_t band = first_band; band < last_band; ++band) {
            const auto [first, last] = rows_of(band);
            Scales& sc = band_scales[band];
            for (std::size_t i = first; i < last; ++i) {
                double rise = std::abs(g.linear[i]), mean = g.linear[i], spread = 0.0;
                if (rise > 0) sc.smallest = std::min(sc.smallest, rise);
                sc.magnitude = std::max(sc.magnitude, rise);
                for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k) {
                    const double w = std::abs(g.weight[k]);
                    rise += w;
                    mean += g.weight[k] / 2;
                    spread += w * w / 4;
                    if (w > 0) sc.smallest = std::min(sc.smallest, w);
                    sc.magnitude = std::max(sc.magnitude, w);
                }
                sc.largest_rise = std::max(sc.largest_rise, rise);
                sc.typical_sum += std::sqrt(mean * mean + spread);
            }
        }
        return success();
    });
    double smallest = std::numeric_limits<double>::infinity(), typical_sum = 0.0;
    for (const Scales& sc : band_scales) {
        typical_sum += sc.typical_sum;
        g.magnitude = std::max(g.magnitude, sc.magnitude);
        g.largest_rise = std::max(g.largest_rise, sc.largest_rise);
        smallest = std::min(smallest, sc.smallest);
    }
    g.smallest_coef = std::isinf(smallest) ? 0.0 : smallest;
    g.typical_rise = variables ? typical_sum / static_cast<double>(variables) : 0.0;
    return g;
}

}  // namespace

void energies_in_order(const Graph& g, const std::uint8_t* states, std::size_t count, std::ptrdiff_t stride,
                       double* out) {
    const std::size_t work = g.variables + g.neighbour.size() / 2 + 1;
    Status done = parallel_for(count, std::max<std::size_t>(1, cheap_grain / work), [&](std::size_t first,
                                                                                       std::size_t last) -> Status {
        for (std::size_t s = first; s < last; ++s) {
            const std::uint8_t* x = states + static_cast<std::ptrdiff_t>(s) * stride;
            double sum = 0.0;
            for (std::size_t i = 0; i < g.variables; ++i) {
                if (x[i] == 0) continue;
                sum += g.linear[i];
                const std::size_t end = g.start[i + 1];
                // the row's upper part: its neighbours above i, ascending
                std::size_t k = static_cast<std::size_t>(
                    std::upper_bound(g.neighbour.begin() + static_cast<std::ptrdiff_t>(g.start[i]),
                                     g.neighbour.begin() + static_cast<std::ptrdiff_t>(end), static_cast<Slot>(i)) -
                    g.neighbour.begin());
                for (; k < end; ++k) {
                    if (x[g.neighbour[k]] != 0) sum += g.weight[k];
                }
            }
            out[s] = sum + g.offset;
        }
        return success();
    });
    (void)done;  // the body cannot fail
}

Graph build_graph(std::size_t variables, std::span<const Index> row, std::span<const Index> col,
                  std::span<const double> coef, double offset) {
    return build(variables, row, col, coef, offset);
}

Graph build_graph(std::size_t variables, std::span<const Index> row, std::span<const Index> col,
                  std::span<const float> coef, double offset) {
    return build(variables, row, col, coef, offset);
}

}  // namespace kvx::sampling
