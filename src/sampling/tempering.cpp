// Parallel tempering, one read at a time.
#include "sampling/tempering.hpp"

#include <algorithm>
#include <cmath>

#include "sampling/exact.hpp"
#include "sampling/walker.hpp"

namespace kvx::sampling {

namespace {

/// Stop checks inside a replica's sweep happen every this many variables.
constexpr std::size_t check_mask = (std::size_t{1} << 14) - 1;
/// Rounds between fresh fields: the running float64 fields drift where coefficients mix scales.
constexpr std::uint64_t refresh_every = 1024;

/// One Metropolis sweep over every variable in order at inverse temperature beta; false when the
/// run was stopped during it.
bool sweep_all(Walker& w, double beta, Stream& stream, const Control& control) {
    const Graph& g = w.graph();
    std::uint8_t* const x = w.values();
    double* const field = w.fields();
    const std::size_t* const start = g.start.data();
    const Slot* const neighbour = g.neighbour.data();
    const double* const weight = g.weight.data();
    const std::size_t n = g.variables;
    Stream local = stream;
    double energy = w.energy;
    bool whole = true;
    for (std::size_t i = 0; i < n; ++i) {
        const bool on = x[i] != 0;
        const double d = on ? -field[i] : field[i];
        if (d <= 0.0 || (beta * d < 40.0 && local.uniform() < exp_minus(beta * d))) {
            x[i] = on ? 0 : 1;
            const double sign = on ? -1.0 : 1.0;
            const std::size_t end = start[i + 1];
            for (std::size_t k = start[i]; k < end; ++k) field[neighbour[k]] += sign * weight[k];
            energy += d;
        }
        if ((i & check_mask) == check_mask && control.should_stop()) {
            whole = false;
            break;
        }
    }
    stream = local;
    w.energy = energy;
    return whole;
}

}  // namespace

ReadEnd temper(const Graph& graph, const TemperingSettings& settings, std::vector<std::uint8_t>& state, Stream& stream,
               const Control& control) {
    const std::size_t n = graph.variables;
    const std::size_t count = std::max<std::uint64_t>(settings.replicas, 2);
    ExactSum sum;
    double best_energy = exact_energy(graph, state.data(), sum);
    if (control.reached(best_energy)) return settings.sweeps == 0 ? ReadEnd::finished : ReadEnd::cut_short;
    if (n == 0) {
        control.work->fetch_add(settings.sweeps, std::memory_order_relaxed);
        return ReadEnd::finished;
    }
    std::vector<double> beta(count);
    for (std::size_t k = 0; k < count; ++k) {
        beta[k] = settings.hot * std::pow(settings.cold / settings.hot, static_cast<double>(k) / static_cast<double>(count - 1));
    }
    std::vector<std::vector<std::uint8_t>> states(count, state);
    std::vector<Walker> walkers;
    walkers.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        walkers.emplace_back(graph, states[r]);
        walkers.back().energy = best_energy;
    }
    std::vector<std::size_t> at(count);  // at[k]: the replica at temperature k
    for (std::size_t k = 0; k < count; ++k) at[k] = k;
    std::vector<std::uint8_t> best = state;
    for (std::uint64_t s = 0; s < settings.sweeps; ++s) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!sweep_all(walkers[at[k]], beta[k], stream, control)) {
                state = best;
                return ReadEnd::cut_short;
            }
        }
        if ((s + 1) % refresh_every == 0) {
            for (Walker& w : walkers) {
                w.reset();
                w.energy = exact_energy(graph, w.values(), sum);
            }
        }
        // a replica below the best (by its running energy) is weighed exactly; the exact energy
        // then replaces its running one
        bool reached = false;
        for (std::size_t r = 0; r < count; ++r) {
            Walker& w = walkers[r];
            if (!(w.energy < best_energy)) continue;
            const double exact = exact_energy(graph, w.values(), sum);
            w.energy = exact;
            if (exact < best_energy) {
                best_energy = exact;
                std::copy(states[r].begin(), states[r].end(), best.begin());
                if (control.reached(best_energy)) reached = true;
            }
        }
        for (std::size_t k = s % 2; k + 1 < count; k += 2) {
            const double x = (beta[k + 1] - beta[k]) * (walkers[at[k]].energy - walkers[at[k + 1]].energy);
            if (x <= 0.0 || (x < 40.0 && stream.uniform() < exp_minus(x))) std::swap(at[k], at[k + 1]);
        }
        control.work->fetch_add(1, std::memory_order_relaxed);
        if (reached) {
            state = best;
            return s + 1 == settings.sweeps ? ReadEnd::finished : ReadEnd::cut_short;
        }
        if (control.should_stop()) {
            state = best;
            return s + 1 == settings.sweeps ? ReadEnd::finished : ReadEnd::cut_short;
        }
    }
    state = best;
    return ReadEnd::finished;
}

}  // namespace kvx::sampling
