// The sampling methods, one read at a time, over a Walker's state and fields.
#include "sampling/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <queue>
#include <utility>

#include "sampling/ranked.hpp"
#include "sampling/walker.hpp"

namespace kvx::sampling {

namespace {

/// Stop checks inside a sweep happen every this many variables (a sweep of 10^6 takes milliseconds).
constexpr std::size_t check_mask = (std::size_t{1} << 16) - 1;

/// The Metropolis test for an energy rise (beta * delta > 0): true with probability exp(-x).
inline bool accept_rise(double x, Stream& stream) { return x < 40.0 && stream.uniform() < exp_minus(x); }

inline bool metropolis(double delta, double beta, Stream& stream) {
    return delta <= 0.0 || accept_rise(beta * delta, stream);
}

/// The energy change of a group move: member `from` (a 1) becomes 0 and member `to` (a 0) becomes 1.
inline double group_delta(const Walker& w, Slot from, Slot to) {
    return w.field(to) - w.field(from) - w.graph().coupling(from, to);
}

struct Swap {
    Slot a, b, a2, b2;  // a, b are 1 and become 0; a2, b2 become 1
};

inline Swap grid_swap(const MoveSet& moves, const Placement& at, std::size_t r1, std::size_t r2) {
    const std::size_t c1 = at.column[r1], c2 = at.column[r2];
    return {moves.cell(r1, c1), moves.cell(r2, c2), moves.cell(r1, c2), moves.cell(r2, c1)};
}

/// The energy change of a swap: the four fields, corrected by the couplings among the four.
inline double swap_delta(const Walker& w, const Swap& s) {
    const Graph& g = w.graph();
    return w.field(s.a2) + w.field(s.b2) - w.field(s.a) - w.field(s.b) + g.coupling(s.a, s.b) + g.coupling(s.a2, s.b2) -
           g.coupling(s.a, s.a2) - g.coupling(s.a, s.b2) - g.coupling(s.b, s.a2) - g.coupling(s.b, s.b2);
}

inline void apply_swap(Walker& w, Placement& at, std::size_t r1, std::size_t r2, const Swap& s, double delta) {
    w.flip(s.a);
    w.flip(s.b);
    w.flip(s.a2);
    w.flip(s.b2);
    std::swap(at.column[r1], at.column[r2]);
    w.energy += delta;
}

/// The Metropolis tests of a sweep at inverse temperature beta, as comparisons of the draw's 52
/// bits: the draw is u = m * 2**-52 (Stream::to_uniform(), exactly), so u < exp_minus(x) exactly
/// when m is below ceil(exp_minus(x) * 2**52) (a product by a power of two, exact). The bound of
/// each energy rise d is remembered by d's bits: a QUBO of few distinct coefficients has a few
/// distinct rises, whose test then waits on one load instead of the product and the polynomial (a
/// test decided later is a later noticed misprediction when it goes the other way). Every test
/// comes out as accept_rise(beta * d) has it, and draws from the stream exactly when it does.
class RiseTable {
public:
    static constexpr std::uint64_t no_test = ~std::uint64_t{0};  ///< beta * d >= 40: no draw, no flip

    explicit RiseTable(double beta) : beta_(beta) {
        std::fill(std::begin(key_), std::end(key_), ~std::uint64_t{0});  // no rise d > 0 has these bits
    }
    /// The bound of rise d > 0, or no_test.
    std::uint64_t bound(double d) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        const std::size_t h = static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> (64 - table_bits));
        if (key_[h] == bits) return bound_[h];
        const double x = beta_ * d;
        const std::uint64_t value = x < 40.0 ? static_cast<std::uint64_t>(std::ceil(exp_minus(x) * 0x1p52)) : no_test;
        key_[h] = bits;
        bound_[h] = value;
        return value;
    }

private:
    static constexpr int table_bits = 7;
    double beta_;
    std::uint64_t key_[1 << table_bits];
    std::uint64_t bound_[1 << table_bits];
};

/// The free variables' part of a sweep, the hot loop of annealing: plain pointers and a local copy
/// of the stream, so that the stores into the state (bytes, which may alias anything) do not make
/// the compiler reload the rest.
bool sweep_free(Walker& w, const std::vector<Slot>& free, double beta, Stream& stream, const Control& control) {
    const Graph& g = w.graph();
    std::uint8_t* const x = w.values();
    double* const field = w.fields();
    const std::size_t* const start = g.start.data();
    const Slot* const neighbour = g.neighbour.data();
    const double* const weight = g.weight.data();
    const Slot* const order = free.data();
    const std::size_t count = free.size();
    RiseTable table(beta);
    Stream local = stream;
    double energy = w.energy;
    bool whole = true;
    for (std::size_t a = 0; a < count; ++a) {
        const Slot i = order[a];
        const bool on = x[i] != 0;
        const double d = on ? -field[i] : field[i];
        bool flip = d <= 0.0;
        if (!flip) {
            const std::uint64_t bound = table.bound(d);  // accept_rise(beta * d, local), cheaper
            flip = bound != RiseTable::no_test && (local.next() >> 12) < bound;
        }
        if (flip) {
            x[i] = on ? 0 : 1;
            const std::size_t end = start[i + 1];
            // f - w is f + (-1 * w) exactly: the same fields as the walker's flip(), without the products
            if (on) {
                for (std::size_t k = start[i]; k < end; ++k) field[neighbour[k]] -= weight[k];
            } else {
                for (std::size_t k = start[i]; k < end; ++k) field[neighbour[k]] += weight[k];
            }
            energy += d;
        }
        if ((a & check_mask) == check_mask && control.should_stop()) {
            whole = false;
            break;
        }
    }
    stream = local;
    w.energy = energy;
    return whole;
}

/// One sweep at inverse temperature beta; false when the run was stopped during it.
bool sweep(Walker& w, const MoveSet& moves, Placement& at, double beta, Stream& stream, const Control& control) {
    if (!sweep_free(w, moves.free, beta, stream, control)) return false;
    for (std::size_t g = 0; g < moves.groups(); ++g) {
        const auto members = moves.group(g);
        const std::size_t size = members.size(), ones = moves.ones(g);
        if (ones == 0 || ones == size) continue;  // nothing can trade
        for (std::size_t t = 0; t < size; ++t) {
            std::uint32_t from_at, to_at;
            if (ones == 1) {  // the 1 goes to any other member
                from_at = at.hot(moves, g);
                std::size_t j = stream.below(size - 1);
                if (j >= from_at) ++j;
                to_at = static_cast<std::uint32_t>(j);
            } else {  // a random 1 and a random 0 trade
                from_at = at.hot(moves, g, stream.below(ones));
                to_at = at.hot(moves, g, ones + stream.below(size - ones));
            }
            const Slot from = members[from_at], to = members[to_at];
            const double d = group_delta(w, from, to);
            if (metropolis(d, beta, stream)) {
                w.flip(from);
                w.flip(to);
                w.energy += d;
                at.trade(moves, g, from_at, to_at);
            }
        }
    }
    const std::size_t k = moves.grid_size;
    if (k >= 2) {
        for (std::size_t t = 0; t < k * k; ++t) {
            const std::size_t r1 = stream.below(k);
            std::size_t r2 = stream.below(k - 1);
            if (r2 >= r1) ++r2;
            const Swap s = grid_swap(moves, at, r1, r2);
            const double d = swap_delta(w, s);
            if (metropolis(d, beta, stream)) apply_swap(w, at, r1, r2, s, d);
        }
    }
    return true;
}

/// The exact energy change of flipping i; sets i's field to its exact value on the way.
double exact_flip(Walker& w, Slot i, ExactSum& sum) {
    sum.clear();
    add_field(sum, w.graph(), w.values(), i, 1.0);
    const double field = sum.value();
    w.set_field(i, field);
    return w.value(i) ? -field : field;
}

/// The exact energy change of a group move from `from` (a 1) to `to` (a 0).
double exact_group(Walker& w, Slot from, Slot to, ExactSum& sum) {
    const Graph& g = w.graph();
    sum.clear();
    add_field(sum, g, w.values(), to, 1.0);
    add_field(sum, g, w.values(), from, -1.0);
    sum.add(-g.coupling(from, to));
    return sum.value();
}

/// The exact energy change of a grid swap.
double exact_swap(Walker& w, const Swap& s, ExactSum& sum) {
    const Graph& g = w.graph();
    sum.clear();
    add_field(sum, g, w.values(), s.a2, 1.0);
    add_field(sum, g, w.values(), s.b2, 1.0);
    add_field(sum, g, w.values(), s.a, -1.0);
    add_field(sum, g, w.values(), s.b, -1.0);
    for (const double j : {g.coupling(s.a, s.b), g.coupling(s.a2, s.b2)}) sum.add(j);
    for (const double j : {g.coupling(s.a, s.a2), g.coupling(s.a, s.b2), g.coupling(s.b, s.a2), g.coupling(s.b, s.b2)}) {
        sum.add(-j);
    }
    return sum.value();
}

/// The magnitudes whose rounding swap_delta() can be off by, beside the fields' drift.
double swap_magnitudes(const Walker& w, const Swap& s) {
    const Graph& g = w.graph();
    return std::abs(w.field(s.a2)) + std::abs(w.field(s.b2)) + std::abs(w.field(s.a)) + std::abs(w.field(s.b)) +
           std::abs(g.coupling(s.a, s.b)) + std::abs(g.coupling(s.a2, s.b2)) + std::abs(g.coupling(s.a, s.a2)) +
           std::abs(g.coupling(s.a, s.b2)) + std::abs(g.coupling(s.b, s.a2)) + std::abs(g.coupling(s.b, s.b2));
}

/// How far a walker's running fields can be from the exact ones. A field is summed by at most
/// `degree` additions in Walker::reset() and changed by one more at each flip since; every addition
/// rounds once, by at most half an ulp of a value below the graph's largest rise (|field(i)| <=
/// |linear[i]| + sum_j |J_ij|). The bound counts a whole ulp (and a subnormal step) per addition.
/// A running change clearly below minus its bound is exactly negative; one clearly above is exactly
/// positive; only those in between are weighed exactly.
struct Drift {
    double step = 0.0;
    std::uint64_t degree = 0;

    explicit Drift(const Graph& g) {
        for (std::size_t i = 0; i < g.variables; ++i) degree = std::max<std::uint64_t>(degree, g.start[i + 1] - g.start[i]);
        step = std::numeric_limits<double>::epsilon() * g.largest_rise + std::numeric_limits<double>::denorm_min();
    }
    /// The bound on |field(i) - exact field| for every i.
    double field(const Walker& w) const { return static_cast<double>(degree + 1 + w.flips()) * step; }
};

/// Steepest descent over the free variables, from a heap of the flips that the running fields say
/// descend, whose stale entries are refreshed when they come up. A flip is made only when its exact
/// energy change is negative (clearly so by the drift bound, or weighed exactly), so that every move
/// lowers the exact energy and the descent ends. With `look_closely`, the flips that the running
/// fields call neutral or slightly rising are weighed exactly too, so that a call that moves nothing
/// proves that no flip descends. True when anything moved.
bool steepest_free(Walker& w, const MoveSet& moves, const Drift& drift, bool look_closely, ExactSum& sum,
                   const Control& control, bool& stopped) {
    using Item = std::pair<double, Slot>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    const double near = drift.field(w);
    for (const Slot i : moves.free) {
        double d = w.delta(i);
        if (look_closely && d >= -near && d <= near) d = exact_flip(w, i, sum);
        if (d < 0.0) heap.emplace(d, i);
    }
    bool moved = false;
    std::size_t pops = 0;
    const Graph& g = w.graph();
    while (!heap.empty()) {
        if ((++pops & check_mask) == 0 && control.should_stop()) {
            stopped = true;
            return moved;
        }
        const auto [d, i] = heap.top();
        heap.pop();
        const double now = w.delta(i);
        if (now != d) {
            if (now < 0.0) heap.emplace(now, i);
            continue;
        }
        double change = d;
        if (!(d < -drift.field(w))) {
            change = exact_flip(w, i, sum);
            if (!(change < 0.0)) continue;  // the running field had drifted; it is exact again now
        }
        w.flip(i);
        w.energy += change;
        moved = true;
        for (const Slot j : g.neighbours(i)) {
            if (moves.is_free[j] == 0) continue;
            const double dj = w.delta(j);
            if (dj < 0.0) heap.emplace(dj, j);
        }
    }
    return moved;
}

/// One pass of group moves: in each group, the trade of one of its 1s with one of its 0s of the
/// lowest energy change, made when that change is exactly negative. With `look_closely`, every
/// trade whose running change the drift and rounding could hide below zero is weighed exactly, so
/// that a pass that moves nothing proves that no group move descends.
bool group_pass(Walker& w, const MoveSet& moves, Placement& at, const Drift& drift, bool look_closely, ExactSum& sum) {
    const Graph& g = w.graph();
    bool moved = false;
    for (std::size_t gr = 0; gr < moves.groups(); ++gr) {
        const auto members = moves.group(gr);
        const std::size_t ones = moves.ones(gr);
        if (ones == 0 || ones == members.size()) continue;
        const double drifted = 2.0 * drift.field(w);
        double best = 0.0, best_bound = 0.0;
        std::size_t to = members.size();
        std::uint32_t best_from = 0;
        for (std::size_t h = 0; h < ones; ++h) {
            const std::uint32_t from_at = at.hot(moves, gr, h);
            const Slot from = members[from_at];
            for (std::size_t j = 0; j < members.size(); ++j) {
                if (w.value(members[j])) continue;  // a 1 (the one moving, or another)
                const double d = group_delta(w, from, members[j]);
                const double bound =
                    drifted + rounding_bound(std::abs(w.field(members[j])) + std::abs(w.field(from)) +
                                                 std::abs(g.coupling(from, members[j])), 3);
                if (look_closely && d >= -bound) {
                    if (d > bound) continue;
                    const double e = exact_group(w, from, members[j], sum);
                    if (e < best) {
                        best = e;
                        best_bound = 0.0;
                        to = j;
                        best_from = from_at;
                    }
                } else if (d < best) {
                    best = d;
                    best_bound = bound;
                    to = j;
                    best_from = from_at;
                }
            }
        }
        if (to == members.size()) continue;
        const Slot from = members[best_from];
        if (!(best < -best_bound)) {
            best = exact_group(w, from, members[to], sum);
            if (!(best < 0.0)) continue;  // left to the close look, which weighs every trade
        }
        w.flip(from);
        w.flip(members[to]);
        w.energy += best;
        at.trade(moves, gr, best_from, static_cast<std::uint32_t>(to));
        moved = true;
    }
    return moved;
}

/// One pass of grid swaps over every pair of rows, each made when its exact change is negative;
/// `look_closely` as for group_pass().
bool grid_pass(Walker& w, const MoveSet& moves, Placement& at, const Drift& drift, bool look_closely, ExactSum& sum) {
    bool moved = false;
    const std::size_t k = moves.grid_size;
    for (std::size_t r1 = 0; r1 < k; ++r1) {
        for (std::size_t r2 = r1 + 1; r2 < k; ++r2) {
            const Swap s = grid_swap(moves, at, r1, r2);
            const double d = swap_delta(w, s);
            if (!(d < 0.0) && !look_closely) continue;
            const double bound = 4.0 * drift.field(w) + rounding_bound(swap_magnitudes(w, s), 10);
            if (d > bound) continue;
            const double e = d < -bound ? d : exact_swap(w, s, sum);
            if (e < 0.0) {
                apply_swap(w, at, r1, r2, s, e);
                moved = true;
            }
        }
    }
    return moved;
}

/// Descent with every kind of move until none lowers the energy. Moves are chosen from the running
/// fields and made only when exactly descending. When the running fields see no move, the moves are
/// looked at closely (every one that the drift could hide weighed exactly); the descent ends only
/// when that finds none: its end is then a local minimum of the graph's QUBO. Every move lowers the
/// exact energy, so this ends.
ReadEnd descend_walker(Walker& w, const MoveSet& moves, Placement& at, const Control& control) {
    ExactSum sum;
    const Drift drift(w.graph());
    bool look_closely = false;
    for (;;) {
        bool stopped = false;
        bool moved = steepest_free(w, moves, drift, look_closely, sum, control, stopped);
        if (stopped) return ReadEnd::cut_short;
        moved = group_pass(w, moves, at, drift, look_closely, sum) || moved;
        moved = grid_pass(w, moves, at, drift, look_closely, sum) || moved;
        if (moved) {
            look_closely = false;
            if (control.should_stop()) return ReadEnd::cut_short;
            continue;
        }
        if (look_closely) return ReadEnd::finished;
        look_closely = true;
    }
}

}  // namespace

bool reached_exactly(const Control& control, const Graph& graph, const std::uint8_t* state, double& energy,
                     ExactSum& sum, bool at_end) {
    if (!control.target || (!at_end && energy > *control.target)) return false;
    energy = exact_energy(graph, state, sum);
    return control.reached(energy);
}

ReadEnd anneal(const Graph& graph, const MoveSet& moves, const Schedule& schedule, bool polish,
               std::vector<std::uint8_t>& state, Placement& placement, Stream& stream, const Control& control) {
    Walker w(graph, state);
    ExactSum sum;
    const std::uint64_t sweeps = schedule.size();
    for (std::uint64_t s = 0; s < sweeps; ++s) {
        const double beta = schedule[s];
        const bool whole = sweep(w, moves, placement, beta, stream, control);
        control.work->fetch_add(1, std::memory_order_relaxed);
        if (reached_exactly(control, graph, state.data(), w.energy, sum)) {
            return whole && s + 1 == sweeps && !polish ? ReadEnd::finished : ReadEnd::cut_short;
        }
        if (!whole || control.should_stop()) return ReadEnd::cut_short;
    }
    if (!polish) {
        reached_exactly(control, graph, state.data(), w.energy, sum, true);
        return ReadEnd::finished;
    }
    // fresh fields, as the interleaved lanes polish: the descent then does not depend on how the
    // fields were summed while annealing
    return polish_read(graph, moves, state, placement, control);
}

ReadEnd polish_read(const Graph& graph, const MoveSet& moves, std::vector<std::uint8_t>& state, Placement& placement,
                    const Control& control) {
    Walker w(graph, state);
    const ReadEnd end = descend_walker(w, moves, placement, control);
    ExactSum sum;
    reached_exactly(control, graph, state.data(), w.energy, sum, true);
    return end;
}

ReadEnd descend(const Graph& graph, const MoveSet& moves, std::vector<std::uint8_t>& state, Placement& placement,
                const Control& control) {
    const ReadEnd end = polish_read(graph, moves, state, placement, control);
    control.work->fetch_add(1, std::memory_order_relaxed);
    return end;
}

ReadEnd tabu(const Graph& graph, const TabuSettings& settings, std::vector<std::uint8_t>& state, Stream& stream,
             const Control& control) {
    const std::size_t n = graph.variables;
    std::uint64_t counted = 0;  // iterations added to the work counter so far
    std::uint64_t done = 0;     // iterations made
    const auto count_work = [&] {
        control.work->fetch_add(done - counted, std::memory_order_relaxed);
        counted = done;
    };
    if (n == 0) {
        done = settings.iterations;  // nothing to move: every iteration is done at once
        count_work();
        return ReadEnd::finished;
    }
    Walker w(graph, state);
    // The current state's energy is kept exactly (the exact change of every flip added to it), and
    // w.energy is it rounded: a new best is then a strictly lower energy, never rounding noise.
    ExactSum current, sum;
    w.energy = exact_energy(graph, state.data(), current);  // current keeps the exact sum
    std::vector<std::uint8_t> best;       // the best state, when it is not the current one
    bool best_is_current = true;
    double best_energy = w.energy;
    if (control.reached(best_energy)) return settings.iterations == 0 ? ReadEnd::finished : ReadEnd::cut_short;

    // On a sparse graph the flips' changes are kept in two trees: `open` holds the variables that
    // may move, `held` the tabu ones (which move only to a new best), so that an iteration costs
    // the flipped variable's row times log n. Otherwise a plain look at every change each
    // iteration (about a nanosecond a variable) costs less than updating the trees (about ten a
    // row entry and level, measured): the trees are used when degree * log2(n) * 8 < n.
    const bool trees = static_cast<double>(graph.neighbour.size()) * std::log2(static_cast<double>(n) + 1.0) * 8.0 <
                       static_cast<double>(n) * static_cast<double>(n);
    Ranked open(trees ? n : 0), held(trees ? n : 0);
    std::vector<std::uint64_t> until(n, 0);  // nonzero while tabu: the iteration its tenure ends
    // Each flip's tenure is drawn from [tenure, tenure + tenure / 2] (below n), so that the search
    // does not fall into a cycle of the tenure's length; the variables whose tenure ends at
    // iteration t are listed in ring[t % ring.size()].
    const std::uint64_t longest = std::min<std::uint64_t>(settings.tenure + settings.tenure / 2, n - 1);
    std::vector<std::vector<Slot>> ring(longest + 2);
    const auto fresh_trees = [&] {
        std::fill(until.begin(), until.end(), 0);
        for (auto& list : ring) list.clear();
        if (!trees) return;
        open.assign(n, [&](std::size_t i) { return w.delta(static_cast<Slot>(i)); });
        held.assign(n, [](std::size_t) { return Ranked::absent; });
    };
    const auto refresh = [&](Slot j) {
        if (until[j] != 0) {
            held.set(j, w.delta(j));
        } else {
            open.set(j, w.delta(j));
        }
    };
    // The flip to make: the lowest change among the open variables and the tabu ones that give a
    // new best, ties drawn uniformly; n when every variable is tabu and none gives a new best.
    const auto choose = [&]() -> std::size_t {
        if (!trees) {
            double pick_delta = 0.0;
            std::size_t pick = n, ties = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = w.delta(static_cast<Slot>(i));
                if (until[i] != 0 && !(w.energy + d < best_energy)) continue;
                if (pick == n || d < pick_delta) {
                    pick_delta = d;
                    pick = i;
                    ties = 1;
                } else if (d == pick_delta && stream.below(++ties) == 0) {
                    pick = i;
                }
            }
            return pick;
        }
        const double a = open.smallest(), b = held.smallest();
        if (b < Ranked::absent && w.energy + b < best_energy && b <= a) {
            const std::uint32_t from_open = a == b ? open.ties() : 0;
            const std::uint32_t k = static_cast<std::uint32_t>(stream.below(held.ties() + from_open));
            return k < held.ties() ? held.tie(k) : open.tie(k - held.ties());
        }
        if (a < Ranked::absent) return open.tie(static_cast<std::uint32_t>(stream.below(open.ties())));
        return n;
    };
    fresh_trees();

    // After `restart_after` iterations without a new best, the search starts again from the best
    // state with some of its variables flipped at random: 1 % of them after the first stall, one
    // more percent after each stall in a row (up to 10 %, then 1 % again), so that a search stuck
    // near one minimum tries farther and farther away before it comes back close.
    const std::uint64_t kick = n / 100 + 1;
    std::uint64_t stalls = 0;
    std::uint64_t last_best = 0;
    // Clock checks come after about this much work (variables looked at), a few microseconds.
    constexpr std::uint64_t check_work = std::uint64_t{1} << 13;
    std::uint64_t since_check = 0;
    ReadEnd end = ReadEnd::finished;
    for (std::uint64_t t = 1; t <= settings.iterations; ++t) {
        auto& ending = ring[t % ring.size()];
        for (const Slot v : ending) {
            if (until[v] != t) continue;  // flipped again since, its tenure renewed
            until[v] = 0;
            if (trees) {
                held.set(v, Ranked::absent);
                open.set(v, w.delta(v));
            }
        }
        ending.clear();
        const std::size_t pick = choose();
        done = t;
        bool at_target = false;
        if (pick < n) {
            const Slot p = static_cast<Slot>(pick);
            // the flip's exact change, into the current energy, and p's field afresh
            const double sign = w.value(p) ? -1.0 : 1.0;
            sum.clear();
            sum.add(graph.linear[p]);
            current.add(sign * graph.linear[p]);
            for (std::size_t k = graph.start[p]; k < graph.start[p + 1]; ++k) {
                if (state[graph.neighbour[k]] == 0) continue;
                sum.add(graph.weight[k]);
                current.add(sign * graph.weight[k]);
            }
            w.set_field(p, sum.value());
            const double energy = current.value();
            const bool new_best = energy < best_energy;
            if (best_is_current && !new_best) {
                best = state;  // leaving the best state: keep it
                best_is_current = false;
            }
            w.flip(p);
            w.energy = energy;
            const std::uint64_t tenure =
                std::min<std::uint64_t>(settings.tenure + stream.below(settings.tenure / 2 + 1), longest);
            until[p] = t + tenure + 1;
            ring[until[p] % ring.size()].push_back(p);
            if (trees) {
                open.set(p, Ranked::absent);
                held.set(p, w.delta(p));
                for (const Slot j : graph.neighbours(p)) refresh(j);
                since_check += graph.start[p + 1] - graph.start[p] + 1;
            } else {
                since_check += n + graph.start[p + 1] - graph.start[p];
            }
            if (new_best) {
                best_energy = energy;
                best_is_current = true;
                last_best = t;
                stalls = 0;
                at_target = control.reached(best_energy);
            } else if (t - last_best >= settings.restart_after) {
                state = best;
                const std::uint64_t flips = std::min<std::uint64_t>(kick * (stalls % 10 + 1), n);
                for (std::uint64_t f = 0; f < flips; ++f) state[stream.below(n)] ^= 1;
                ++stalls;
                w.reset();
                w.energy = exact_energy(graph, state.data(), current);
                fresh_trees();
                last_best = t;
                since_check += graph.neighbour.size() + n;
            }
        }
        if (at_target) {
            if (t < settings.iterations) end = ReadEnd::cut_short;
            break;
        }
        if (since_check >= check_work) {
            since_check = 0;
            count_work();
            if (control.should_stop()) {
                end = t < settings.iterations ? ReadEnd::cut_short : ReadEnd::finished;
                break;
            }
        }
    }
    count_work();
    if (!best_is_current) state = best;
    return end;
}

}  // namespace kvx::sampling
