// The moves of a sampler: single flips, and moves that keep declared groups at their number of 1s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampling/graph.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling {

/// Which variables move how. A variable belongs to at most one of: the free variables (flipped one
/// at a time), one group (exactly `group_ones[g]` of its members are 1; a move swaps one of its 1s
/// with one of its 0s, so a one-hot group hands its 1 to another member), or the grid (a k x k
/// table of variables with exactly one 1 in each row and each column, a permutation; a move swaps
/// the columns of two rows, four flips).
struct MoveSet {
    std::vector<Slot> free;
    std::vector<std::size_t> group_start{0};  ///< group g spans [group_start[g], group_start[g+1])
    std::vector<Slot> group_member;
    std::vector<std::uint32_t> group_ones;    ///< per group, its number of 1s (at most its size)
    std::size_t grid_size = 0;                ///< k; the table is k*k variables, row-major
    std::vector<Slot> grid;
    std::vector<std::uint8_t> is_free;        ///< per variable, 1 for the free ones

    std::size_t groups() const { return group_start.size() - 1; }
    std::span<const Slot> group(std::size_t g) const {
        return {group_member.data() + group_start[g], group_start[g + 1] - group_start[g]};
    }
    std::uint32_t ones(std::size_t g) const { return group_ones[g]; }
    Slot cell(std::size_t r, std::size_t c) const { return grid[r * grid_size + c]; }
};

/// Where each group's 1s and each grid row's column are: the part of a state that the moves keep.
/// `order` holds, per group (at the group's own offsets in MoveSet::group_member), the positions of
/// its members among them, its 1s first; `place` is its inverse (where a member is in `order`).
struct Placement {
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> place;
    std::vector<std::uint32_t> column;  ///< per grid row, the column of its 1

    /// The position of the j-th 1 (j below the group's ones) of group g among its members.
    std::uint32_t hot(const MoveSet& moves, std::size_t g, std::size_t j = 0) const {
        return order[moves.group_start[g] + j];
    }
    /// Records that members `from` (a 1) and `to` (a 0) of group g traded values.
    void trade(const MoveSet& moves, std::size_t g, std::uint32_t from, std::uint32_t to) {
        const std::size_t base = moves.group_start[g];
        const std::uint32_t a = place[base + from], b = place[base + to];
        order[base + a] = to;
        order[base + b] = from;
        place[base + to] = a;
        place[base + from] = b;
    }
};

/// A state that the moves can start from: `state` (every variable 0 or 1) made to satisfy the
/// groups and the grid. A group keeps its first 1s (in member order) up to its number and loses the
/// others; one with too few gets the 1s it lacks at random members among its 0s. Grid rows keep the
/// column of their first 1 when no earlier row took it; the rows left get the columns left, in a
/// random order. Returns where the 1s are.
Placement settle(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream);

/// A random state: free variables uniformly, random members for each group's 1s, a random
/// permutation on the grid.
Placement random_state(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream);

}  // namespace kvx::sampling
