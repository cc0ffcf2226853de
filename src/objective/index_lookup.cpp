// Bisection lookup of an index in a list sorted ascending.
#include "objective/index_lookup.hpp"

namespace kvx {

Lookup where_list(const IndexList& index_list, Index index) {
    const std::size_t n = index_list.size();
    const IndexList& a = index_list;
    if (n == 0) return Lookup{false, 0};
    if (n == 1) {
        if (a[0] == index) return Lookup{true, 0};
        return Lookup{false, index < a[0] ? std::size_t{0} : std::size_t{1}};
    }
    std::size_t l = 0;
    std::size_t r = n - 1;
    // The probes narrow [l, r] to two neighbours; a hit on the way returns at once.
    while (r != l + 1) {
        const std::size_t mid = l + (r - l) / 2;
        if (a[mid] == index) return Lookup{true, mid};
        if (a[mid] < index) {
            l = mid;
        } else {
            r = mid;
        }
    }
    if (a[l] == index) return Lookup{true, l};
    if (a[r] == index) return Lookup{true, r};
    if (index < a[l]) return Lookup{false, l};
    return Lookup{false, a[r] < index ? r + 1 : r};
}

}  // namespace kvx
