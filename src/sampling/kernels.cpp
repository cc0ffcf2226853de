// The sampling methods, one read at a time, over a Walker's state and fields.
#include "sampling/kernels.hpp"

#include <functional>
#include <queue>
#include <utility>

#include "sampling/walker.hpp"

namespace kvx::sampling {

namespace {

/// Stop checks inside a sweep happen every this many variables (a sweep of 10^6 takes milliseconds).
constexpr std::size_t check_mask = (std::size_t{1} << 16) - 1;

/// An energy difference below -tolerance counts as a descent: float64 sums of the fields drift by
/// far less, so a descent ends instead of trading rounding errors.
double tolerance(const Graph& g) { return 1e-9 * g.magnitude; }

/// The Metropolis test for an energy rise (beta * delta > 0): true with probability exp(-x).
inline bool accept_rise(double x, Stream& stream) { return x < 40.0 && stream.uniform() < exp_minus(x); }

inline bool metropolis(double delta, double beta, Stream& stream) {
    return delta <= 0.0 || accept_rise(beta * delta, stream);
}

/// The energy change of handing group g's 1 from member `from` to member `to`.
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
    Stream local = stream;
    double energy = w.energy;
    bool whole = true;
    for (std::size_t a = 0; a < count; ++a) {
        const Slot i = order[a];
        const bool on = x[i] != 0;
        const double d = on ? -field[i] : field[i];
        if (d <= 0.0 || accept_rise(beta * d, local)) {
            x[i] = on ? 0 : 1;
            const double sign = on ? -1.0 : 1.0;
            const std::size_t end = start[i + 1];
            for (std::size_t k = start[i]; k < end; ++k) field[neighbour[k]] += sign * weight[k];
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
        const std::size_t size = members.size();
        if (size < 2) continue;
        for (std::size_t t = 0; t < size; ++t) {
            std::size_t j = stream.below(size - 1);
            if (j >= at.hot[g]) ++j;
            const Slot from = members[at.hot[g]], to = members[j];
            const double d = group_delta(w, from, to);
            if (metropolis(d, beta, stream)) {
                w.flip(from);
                w.flip(to);
                w.energy += d;
                at.hot[g] = static_cast<std::uint32_t>(j);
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

/// Steepest descent over the free variables, from a heap of the descending flips whose stale
/// entries are refreshed when they come up. True when anything moved.
bool steepest_free(Walker& w, const MoveSet& moves, double tol, const Control& control, bool& stopped) {
    using Item = std::pair<double, Slot>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (const Slot i : moves.free) {
        const double d = w.delta(i);
        if (d < -tol) heap.emplace(d, i);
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
            if (now < -tol) heap.emplace(now, i);
            continue;
        }
        w.flip(i);
        w.energy += d;
        moved = true;
        for (const Slot j : g.neighbours(i)) {
            if (moves.is_free[j] == 0) continue;
            const double dj = w.delta(j);
            if (dj < -tol) heap.emplace(dj, j);
        }
    }
    return moved;
}

/// Descent with every kind of move, until none lowers the energy by more than the tolerance.
ReadEnd descend_walker(Walker& w, const MoveSet& moves, Placement& at, const Control& control) {
    const double tol = tolerance(w.graph());
    for (;;) {
        bool stopped = false;
        bool moved = steepest_free(w, moves, tol, control, stopped);
        if (stopped) return ReadEnd::cut_short;
        for (std::size_t g = 0; g < moves.groups(); ++g) {
            const auto members = moves.group(g);
            const Slot from = members[at.hot[g]];
            double best = -tol;
            std::size_t to = members.size();
            for (std::size_t j = 0; j < members.size(); ++j) {
                if (j == at.hot[g]) continue;
                const double d = group_delta(w, from, members[j]);
                if (d < best) {
                    best = d;
                    to = j;
                }
            }
            if (to == members.size()) continue;
            w.flip(from);
            w.flip(members[to]);
            w.energy += best;
            at.hot[g] = static_cast<std::uint32_t>(to);
            moved = true;
        }
        const std::size_t k = moves.grid_size;
        for (std::size_t r1 = 0; r1 < k; ++r1) {
            for (std::size_t r2 = r1 + 1; r2 < k; ++r2) {
                const Swap s = grid_swap(moves, at, r1, r2);
                const double d = swap_delta(w, s);
                if (d < -tol) {
                    apply_swap(w, at, r1, r2, s, d);
                    moved = true;
                }
            }
        }
        if (!moved) return ReadEnd::finished;
        if (control.should_stop()) return ReadEnd::cut_short;
    }
}

}  // namespace

ReadEnd anneal(const Graph& graph, const MoveSet& moves, const Schedule& schedule, bool polish,
               std::vector<std::uint8_t>& state, Placement& placement, Stream& stream, const Control& control) {
    Walker w(graph, state);
    for (std::uint64_t s = 0; s < schedule.size(); ++s) {
        const double beta = schedule[s];
        const bool whole = sweep(w, moves, placement, beta, stream, control);
        control.work->fetch_add(1, std::memory_order_relaxed);
        if (control.reached(w.energy)) return ReadEnd::finished;
        if (!whole || control.should_stop()) return ReadEnd::cut_short;
    }
    if (!polish) return ReadEnd::finished;
    // fresh fields, as the interleaved lanes polish: the descent then does not depend on how the
    // fields were summed while annealing
    return polish_read(graph, moves, state, placement, control);
}

ReadEnd polish_read(const Graph& graph, const MoveSet& moves, std::vector<std::uint8_t>& state, Placement& placement,
                    const Control& control) {
    Walker w(graph, state);
    const ReadEnd end = descend_walker(w, moves, placement, control);
    control.reached(w.energy);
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
    Walker w(graph, state);
    if (n == 0) return ReadEnd::finished;
    const double tol = tolerance(graph);
    std::vector<std::uint8_t> best;       // the best state, when it is not the current one
    bool best_is_current = true;
    double best_energy = w.energy;
    if (control.reached(best_energy)) return ReadEnd::finished;
    std::vector<std::uint64_t> until(n, 0);  // a variable is tabu while the iteration is below this
    std::uint64_t last_best = 0;
    const std::uint64_t check_every = std::max<std::uint64_t>(1, 65536 / n);
    ReadEnd end = ReadEnd::finished;
    for (std::uint64_t t = 1; t <= settings.iterations; ++t) {
        double pick_delta = 0.0;
        std::size_t pick = n, ties = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = w.delta(static_cast<Slot>(i));
            if (until[i] > t && !(w.energy + d < best_energy - tol)) continue;
            if (pick == n || d < pick_delta) {
                pick_delta = d;
                pick = i;
                ties = 1;
            } else if (d == pick_delta && stream.below(++ties) == 0) {
                pick = i;
            }
        }
        if (pick < n) {
            if (best_is_current && !(w.energy + pick_delta < best_energy - tol)) {
                best = state;  // leaving the best state: keep it
                best_is_current = false;
            }
            w.flip(static_cast<Slot>(pick));
            w.energy += pick_delta;
            until[pick] = t + settings.tenure + 1;
            if (w.energy < best_energy - tol) {
                best_energy = w.energy;
                best_is_current = true;
                last_best = t;
                if (control.reached(best_energy)) break;
            } else if (t - last_best >= settings.restart_after) {
                state = best;
                for (std::size_t f = 0; f < n / 10 + 1; ++f) state[stream.below(n)] ^= 1;
                w.reset();
                std::fill(until.begin(), until.end(), 0);
                last_best = t;
            }
        }
        if (t % check_every == 0) {
            control.work->fetch_add(check_every, std::memory_order_relaxed);
            if (control.should_stop()) {
                end = ReadEnd::cut_short;
                break;
            }
        }
    }
    if (!best_is_current) state = best;
    return end;
}

}  // namespace kvx::sampling
