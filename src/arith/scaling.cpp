// Coefficient scaling on the worker pool.
#include "arith/scaling.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "parallel/parallel_map.hpp"

namespace kvx {

Result<CoefList> times_coef_list(Coef a, std::span<const Coef> coef_list) {
    return parallel_map<Coef>(coef_list.size(), cheap_grain, [&](std::size_t k) { return coef_list[k] * a; });
}

Result<CoefListList> times_coef_list_list(Coef a, const CoefListList& coef_list_list) {
    std::size_t total = 0;
    for (const CoefList& row : coef_list_list) total += row.size();
    // A task should carry about cheap_grain multiplications, so many short rows share one task and
    // a few short rows stay on the calling thread; long rows are split again inside times_coef_list.
    const std::size_t rows = coef_list_list.size();
    const std::size_t row_grain = std::max<std::size_t>(1, rows * cheap_grain / std::max<std::size_t>(1, total));
    return parallel_map<CoefList>(rows, row_grain,
                                  [&](std::size_t r) { return times_coef_list(a, coef_list_list[r]); });
}

Result<LinRecord> times_lin(Coef a, LinView lin) {
    Result<CoefList> coefs = times_coef_list(a, lin.coef_list);
    if (!coefs) return std::move(coefs).failure();
    return LinRecord{IndexList(lin.index_list.begin(), lin.index_list.end()), std::move(coefs).value()};
}

Result<QuadRecord> times_quad(Coef a, const QuadRecord& quad) {
    Result<CoefListList> coefs = times_coef_list_list(a, quad.coef_list_list);
    if (!coefs) return std::move(coefs).failure();
    return QuadRecord{quad.index_list, quad.index_list_list, std::move(coefs).value()};
}

}  // namespace kvx
