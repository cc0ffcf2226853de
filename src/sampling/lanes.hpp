// Annealing eight reads side by side: one pass over the model serves all of them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sampling/kernels.hpp"

namespace kvx::sampling {

inline constexpr std::size_t lane_count = 8;

/// anneal() of eight reads at once, for moves that are single flips only (every variable free):
/// each lane does exactly what anneal() does for its read (the same arithmetic, its own stream), so
/// a read's sample does not depend on which reads share its pass. The values and fields of the
/// eight are interleaved per variable, so a variable's row is read once for every lane it flips in.
/// states[l] and streams[l] hold lane l's start (settled) and receive its end; ends[l] its end.
void anneal_lanes(const Graph& graph, const MoveSet& moves, const Schedule& schedule, bool polish,
                  std::array<std::vector<std::uint8_t>, lane_count>& states, std::array<Stream, lane_count>& streams,
                  const Control& control, std::array<ReadEnd, lane_count>& ends);

}  // namespace kvx::sampling
