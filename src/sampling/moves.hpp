// The moves of a sampler: single flips, and moves that keep declared one-hot groups one-hot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampling/graph.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling {

/// Which variables move how. A variable belongs to at most one of: the free variables (flipped one
/// at a time), one group (exactly one of its members is 1; a move hands the 1 to another member),
/// or the grid (a k x k table of variables with exactly one 1 in each row and each column, a
/// permutation; a move swaps the columns of two rows, four flips).
struct MoveSet {
    std::vector<Slot> free;
    std::vector<std::size_t> group_start{0};  ///< group g spans [group_start[g], group_start[g+1])
    std::vector<Slot> group_member;
    std::size_t grid_size = 0;                ///< k; the table is k*k variables, row-major
    std::vector<Slot> grid;
    std::vector<std::uint8_t> is_free;        ///< per variable, 1 for the free ones

    std::size_t groups() const { return group_start.size() - 1; }
    std::span<const Slot> group(std::size_t g) const {
        return {group_member.data() + group_start[g], group_start[g + 1] - group_start[g]};
    }
    Slot cell(std::size_t r, std::size_t c) const { return grid[r * grid_size + c]; }
};

/// Where each group's 1 and each grid row's column are: the part of a state that the moves keep.
struct Placement {
    std::vector<std::uint32_t> hot;     ///< per group, the position of its 1 among its members
    std::vector<std::uint32_t> column;  ///< per grid row, the column of its 1
};

/// A state that the moves can start from: `state` (every variable 0 or 1) made to satisfy the
/// groups and the grid. A group with no 1 gets one at a random member; with several, the first one
/// stays. Grid rows keep the column of their first 1 when no earlier row took it; the rows left get
/// the columns left, in a random order. Returns where the 1s are.
Placement settle(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream);

/// A random state: free variables uniformly, one random member per group, a random permutation on
/// the grid.
Placement random_state(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream);

}  // namespace kvx::sampling
