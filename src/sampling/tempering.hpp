// Parallel tempering: replicas of one read at a ladder of temperatures, exchanging states.
#pragma once

#include <cstdint>
#include <vector>

#include "sampling/graph.hpp"
#include "sampling/kernels.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling {

struct TemperingSettings {
    std::uint64_t sweeps = 0;    ///< rounds: every replica swept once, then the exchanges
    std::uint64_t replicas = 0;  ///< temperatures of the ladder (at least 2)
    double hot = 0.0, cold = 0.0;  ///< the ladder's ends, inverse temperatures in geometric steps
};

/// One read of parallel tempering over single flips: `replicas` copies of the state, each swept
/// with Metropolis acceptance at its own inverse temperature (geometric from `hot` to `cold`);
/// after every round, neighbours on the ladder exchange temperatures with the replica-exchange
/// probability min(1, exp((beta_i - beta_j)(E_i - E_j))), the even pairs after even rounds and
/// the odd ones after odd rounds. Every replica starts from `state`; `state` receives the lowest
/// energy any replica reached, judged exactly (a replica whose running energy goes below the best
/// is summed exactly from the graph before it counts). One round is one unit of work. Each replica
/// draws from a stream of its own, seeded from `stream`, which then draws the exchanges: the read
/// depends on `stream` alone and gives the same state on any thread. The replicas are swept eight
/// side by side (AVX2 where the processor has it, the same arithmetic elsewhere).
ReadEnd temper(const Graph& graph, const TemperingSettings& settings, std::vector<std::uint8_t>& state, Stream& stream,
               const Control& control);

}  // namespace kvx::sampling
