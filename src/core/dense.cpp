// The dense matrix of a quadratic record, with entries that land on the same cell added up.
#include "core/dense.hpp"

#include <cstdint>
#include <new>

namespace kvx {

Result<std::vector<Coef>> todense(const QuadRecord& quad) {
    const std::size_t n = quad.index_list.size();
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells)) throw std::bad_alloc();
    std::vector<Coef> matrix(cells, 0.0f);
    // A cell's first entry is stored as it is, so that a single -0.0 entry stays -0.0.
    std::vector<std::uint64_t> touched((cells + 63) / 64, 0);
    for (std::size_t k = 0; k < n; ++k) {
        if (k >= quad.index_list_list.size()) return out_of_bounds(quad.index_list_list.size(), k);
        const std::span<const Index> columns = quad.index_list_list[k];
        if (columns.empty()) continue;
        if (k >= quad.coef_list_list.size()) return out_of_bounds(quad.coef_list_list.size(), k);
        const std::span<const Coef> coefs = quad.coef_list_list[k];
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (j >= coefs.size()) return out_of_bounds(coefs.size(), j);
            const Index r = quad.index_list[k];
            if (r >= n) return out_of_bounds(n, r);
            const Index c = columns[j];
            if (c >= n) return out_of_bounds(n, c);
            const std::size_t cell = static_cast<std::size_t>(r) * n + static_cast<std::size_t>(c);
            std::uint64_t& word = touched[cell / 64];
            const std::uint64_t bit = std::uint64_t{1} << (cell % 64);
            matrix[cell] = (word & bit) != 0 ? matrix[cell] + coefs[j] : coefs[j];
            word |= bit;
        }
    }
    return matrix;
}

}  // namespace kvx
