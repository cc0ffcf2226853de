// How every sum of sorted term lists merges two of them: the rule that add_lin, add_quad and the
// k-way sum_quads share, so that their results agree bit for bit.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "core/records.hpp"

namespace kvx {

/// What the merge takes next from the left and right runs: the term with the smaller key, or both
/// terms when the keys are equal (the left one's coefficient first in their sum).
enum class MergeStep : unsigned char { left, right, both };

/// The step at keys x (left) and y (right).
template <class Key>
[[gnu::always_inline]] inline MergeStep merge_step(const Key& x, const Key& y) {
    return x < y ? MergeStep::left : (y < x ? MergeStep::right : MergeStep::both);
}

/// A term's coefficient as it enters the merge: times its operand's factor, in the coefficient
/// type (float for korvalixfunc, rounded once).
template <class C>
[[gnu::always_inline]] inline C scaled(C coef, std::type_identity_t<C> factor) {
    return coef * factor;
}

/// The coefficient of two terms met at equal keys, each already scaled: left + right, in the
/// coefficient type.
template <class C>
[[gnu::always_inline]] inline C merged(C left, std::type_identity_t<C> right) {
    return left + right;
}

/// Whether a merged coefficient stays in the result: a sum that is zero (either sign) is dropped.
template <class C>
[[gnu::always_inline]] inline bool kept(C sum) {
    return sum != C(0);
}

/// Walks the two runs forward from positions p and j while both have keys: step(MergeStep) for
/// each step, then the positions advanced past what it took. Stops early, returning false, when
/// step returns false (the positions are then those of the failed step). The rest of either run
/// is the caller's. Keys are compared with < only, so unsorted runs are walked as they come.
template <class Key, class Step>
[[gnu::always_inline]] inline bool merge_runs(std::span<const Key> left, std::span<const Key> right, std::size_t& p,
                                              std::size_t& j, Step&& step) {
    while (p < left.size() && j < right.size()) {
        const Key x = left[p];
        const Key y = right[j];
        if (x < y) {
            if (!step(MergeStep::left)) return false;
            ++p;
        } else if (y < x) {
            if (!step(MergeStep::right)) return false;
            ++j;
        } else {
            if (!step(MergeStep::both)) return false;
            ++p;
            ++j;
        }
    }
    return true;
}

}  // namespace kvx
