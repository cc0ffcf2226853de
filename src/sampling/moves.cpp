// Starting states that the one-hot moves keep.
#include "sampling/moves.hpp"

#include <algorithm>
#include <numeric>

namespace kvx::sampling {

// Repairs a 0/1 state in place so that groups and grid hold their one-hot rules, and records the
// same positions in the returned placement. Groups come before the grid and both draw from one
// stream, so reordering them changes the result for a given seed. random_state blanks both and
// lets this repair fill them.
Placement settle(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream) {
    Placement at;
    at.hot.resize(moves.groups());
    for (std::size_t g = 0; g < moves.groups(); ++g) {
        const auto members = moves.group(g);
        // The member count, one past the last position, means no 1 seen yet.
        std::size_t first = members.size();
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (state[members[j]] == 0) continue;
            if (first == members.size()) {
                first = j;
            } else {
                state[members[j]] = 0;
            }
        }
        if (first == members.size()) {
            first = stream.below(members.size());
            state[members[first]] = 1;
        }
        at.hot[g] = static_cast<std::uint32_t>(first);
    }
    const std::size_t k = moves.grid_size;
    if (k == 0) return at;
    constexpr std::uint32_t none = UINT32_MAX;
    at.column.assign(k, none);
    std::vector<bool> taken(k, false);
    for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t c = 0; c < k; ++c) {
            if (state[moves.cell(r, c)] == 0) continue;
            // Every 1 is cleared, even a kept one, which the last loop sets again. With k = 3, row
            // 0 at column 1 and row 1 at columns 1 and 2, row 1 keeps 2 and an empty row 2 gets 0.
            state[moves.cell(r, c)] = 0;
            if (at.column[r] == none && !taken[c]) {
                at.column[r] = static_cast<std::uint32_t>(c);
                taken[c] = true;
            }
        }
    }
    std::vector<std::uint32_t> left;
    for (std::size_t c = 0; c < k; ++c) {
        if (!taken[c]) left.push_back(static_cast<std::uint32_t>(c));
    }
    for (std::size_t i = left.size(); i > 1; --i) std::swap(left[i - 1], left[stream.below(i)]);
    std::size_t next = 0;
    for (std::size_t r = 0; r < k; ++r) {
        // Rows without a column are as many as the columns left, so next stays in range.
        if (at.column[r] == none) at.column[r] = left[next++];
        state[moves.cell(r, at.column[r])] = 1;
    }
    return at;
}

Placement random_state(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream) {
    for (const Slot i : moves.free) state[i] = stream.bit() ? 1 : 0;
    // A 1 left here would be kept by settle, and the member would not be random.
    for (std::size_t g = 0; g < moves.groups(); ++g) {
        for (const Slot i : moves.group(g)) state[i] = 0;
    }
    for (const Slot i : moves.grid) state[i] = 0;
    return settle(moves, state, stream);
}

}  // namespace kvx::sampling
