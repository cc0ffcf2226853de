// A state of the graph with the local field of every variable, kept up to date as it moves.
#pragma once

#include <cstdint>
#include <vector>

#include "sampling/graph.hpp"

namespace kvx::sampling {

/// field[i] = linear[i] + sum_j J_ij x_j, so flipping i changes the energy by delta(i); a flip
/// costs one pass over i's row. `energy` follows the moves (a float64 running sum, exact at start).
class Walker {
public:
    Walker(const Graph& graph, std::vector<std::uint8_t>& state) : g_(graph), x_(state) { reset(); }

    /// Recomputes the fields and the energy from the state (after it was changed directly).
    void reset() {
        field_.assign(g_.linear.begin(), g_.linear.end());
        double pairs = 0.0, linear = 0.0;
        for (std::size_t i = 0; i < g_.variables; ++i) {
            if (x_[i] == 0) continue;
            linear += g_.linear[i];
            const std::size_t end = g_.start[i + 1];
            for (std::size_t k = g_.start[i]; k < end; ++k) {
                field_[g_.neighbour[k]] += g_.weight[k];
                if (x_[g_.neighbour[k]] != 0 && g_.neighbour[k] > i) pairs += g_.weight[k];
            }
        }
        energy = g_.offset + linear + pairs;
        flips_ = 0;
    }

    double delta(Slot i) const { return x_[i] != 0 ? -field_[i] : field_[i]; }
    double field(Slot i) const { return field_[i]; }
    /// Replaces i's field by a value computed afresh (exactly, by the caller).
    void set_field(Slot i, double value) { field_[i] = value; }
    bool value(Slot i) const { return x_[i] != 0; }

    /// Flips i and updates its neighbours' fields (the caller accounts for the energy).
    void flip(Slot i) {
        const double sign = x_[i] != 0 ? -1.0 : 1.0;
        x_[i] ^= 1;
        ++flips_;
        const std::size_t end = g_.start[i + 1];
        const Slot* nb = g_.neighbour.data();
        const double* w = g_.weight.data();
        for (std::size_t k = g_.start[i]; k < end; ++k) field_[nb[k]] += sign * w[k];
    }

    const Graph& graph() const { return g_; }
    std::uint8_t* values() { return x_.data(); }
    double* fields() { return field_.data(); }
    std::vector<std::uint8_t>& state() { return x_; }
    /// Calls of flip() since the fields were last computed afresh: each added one rounding to some
    /// of them (the free flips of an annealing sweep go around it and are not counted).
    std::uint64_t flips() const { return flips_; }

    double energy = 0.0;

private:
    const Graph& g_;
    std::vector<std::uint8_t>& x_;
    std::vector<double> field_;
    std::uint64_t flips_ = 0;
};

}  // namespace kvx::sampling
