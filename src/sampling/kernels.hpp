// One read of each sampling method: a state in, the state it ends in out.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "sampling/exact.hpp"
#include "sampling/graph.hpp"
#include "sampling/moves.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling {

using Clock = std::chrono::steady_clock;

/// What a read looks at while it works: a stop request, a deadline, a target energy, and the
/// counter of work done (sweeps or iterations) that progress reports read.
struct Control {
    std::atomic<bool>* stop = nullptr;
    std::optional<Clock::time_point> deadline;
    std::optional<double> target;
    std::atomic<std::uint64_t>* work = nullptr;
    std::atomic<bool>* target_reached = nullptr;

    /// True once the run should end: stopped, or past its deadline (which then stops the others).
    bool should_stop() const {
        if (stop->load(std::memory_order_relaxed)) return true;
        if (deadline && Clock::now() >= *deadline) {
            stop->store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    /// True when `energy` (exact: not a running sum, see reached_exactly) reaches the target; the
    /// whole run then stops.
    bool reached(double energy) const {
        if (!target || energy > *target) return false;
        target_reached->store(true);
        stop->store(true, std::memory_order_relaxed);
        return true;
    }
};

/// The inverse temperatures of the sweeps: the given list, or `sweeps` values from `hot` to `cold`
/// in geometric steps (computed as they are needed: a long run needs no list).
struct Schedule {
    std::vector<double> betas;
    double hot = 0.0, cold = 0.0;
    std::uint64_t sweeps = 0;  ///< used when betas is empty

    std::uint64_t size() const { return betas.empty() ? sweeps : betas.size(); }
    double operator[](std::uint64_t s) const {
        if (!betas.empty()) return betas[s];
        if (sweeps < 2) return cold;
        return hot * std::pow(cold / hot, static_cast<double>(s) / static_cast<double>(sweeps - 1));
    }
};

/// How a read ended: it did all its work, or it was cut short (stopped, out of time, or because a
/// read reached the target before this one's work was done).
enum class ReadEnd : std::uint8_t { finished = 1, cut_short = 2 };

/// Control::reached() for a read whose running energy is `energy`: when that says the target is
/// reached (or always, `at_end` of the read's work), the state's energy is summed exactly from the
/// graph, `energy` set to it, and only that decides. A running sum drifts where large and small
/// terms mix: a target is never reached on drift, and a read's end is judged by its true energy.
bool reached_exactly(const Control& control, const Graph& graph, const std::uint8_t* state, double& energy,
                     ExactSum& sum, bool at_end = false);

/// Simulated annealing: one sweep per entry of the schedule (every free variable tried once in order,
/// then as many moves per group and on the grid as they have variables), Metropolis acceptance;
/// then, when `polish` is set, a descent with the same moves. `state` holds the start (already
/// settled for the moves) and receives the end.
ReadEnd anneal(const Graph& graph, const MoveSet& moves, const Schedule& schedule, bool polish,
               std::vector<std::uint8_t>& state, Placement& placement, Stream& stream, const Control& control);

/// Steepest descent: the single flip of a free variable that lowers the energy most, until none
/// does, then the best group move and improving grid swaps, until no move lowers the energy. A read
/// that ends finished is a local minimum for the moves, judged by exact energy changes: moves are
/// chosen from running float64 fields, and any change that their drift could put on the wrong side
/// of zero is summed exactly from the graph before a move is made or the descent ends.
ReadEnd descend(const Graph& graph, const MoveSet& moves, std::vector<std::uint8_t>& state, Placement& placement,
                const Control& control);

/// The polish after annealing: descend() from fresh fields, without counting work.
ReadEnd polish_read(const Graph& graph, const MoveSet& moves, std::vector<std::uint8_t>& state, Placement& placement,
                    const Control& control);

struct TabuSettings {
    std::uint64_t iterations = 0;
    std::uint64_t tenure = 0;         ///< a flipped variable stays put for this many iterations
    std::uint64_t restart_after = 0;  ///< iterations without a new best before a restart
};

/// Tabu search over single flips: each iteration flips the variable whose flip lowers the energy
/// most (ties broken at random) among those not flipped in the last `tenure` iterations, or any
/// variable whose flip gives a new best; after `restart_after` iterations without a new best it
/// restarts from the best state with a tenth of its variables flipped at random. `state` receives
/// the best state found. Energies are compared exactly (the current one is kept as an exact sum of
/// the flips' changes), so a new best is strictly lower, however far apart the coefficients are.
ReadEnd tabu(const Graph& graph, const TabuSettings& settings, std::vector<std::uint8_t>& state, Stream& stream,
             const Control& control);

}  // namespace kvx::sampling
