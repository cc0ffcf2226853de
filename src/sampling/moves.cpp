// Starting states that the group and grid moves keep.
#include "sampling/moves.hpp"

#include <algorithm>
#include <numeric>

namespace kvx::sampling {

Placement settle(const MoveSet& moves, std::vector<std::uint8_t>& state, Stream& stream) {
    Placement at;
    at.order.resize(moves.group_member.size());
    at.place.resize(moves.group_member.size());
    std::vector<std::uint32_t> zeros;
    for (std::size_t g = 0; g < moves.groups(); ++g) {
        const auto members = moves.group(g);
        const std::size_t want = moves.ones(g);
        std::size_t have = 0;
        zeros.clear();
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (state[members[j]] == 0) {
                zeros.push_back(static_cast<std::uint32_t>(j));
            } else if (have < want) {
                ++have;
            } else {
                state[members[j]] = 0;  // beyond the group's number of 1s: the first ones stay
            }
        }
        // the 1s missing, at distinct random 0s (a partial shuffle of the 0s, in member order)
        for (std::size_t t = 0; have < want; ++t, ++have) {
            const std::size_t pick = t + stream.below(zeros.size() - t);
            std::swap(zeros[t], zeros[pick]);
            state[members[zeros[t]]] = 1;
        }
        const std::size_t base = moves.group_start[g];
        std::size_t next = 0;
        for (const std::uint8_t hot : {std::uint8_t{1}, std::uint8_t{0}}) {
            for (std::size_t j = 0; j < members.size(); ++j) {
                if ((state[members[j]] != 0) != (hot != 0)) continue;
                at.order[base + next] = static_cast<std::uint32_t>(j);
                at.place[base + j] = static_cast<std::uint32_t>(next);
                ++next;
            }
        }
    }
    const std::size_t k = moves.grid_size;
    if (k == 0) return at;
    constexpr std::uint32_t none = UINT32_MAX;
    at.column.assign(k, none);
    std::vector<bool> taken(k, false);
    for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t c = 0; c < k; ++c) {
            if (state[moves.cell(r, c)] == 0) continue;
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
