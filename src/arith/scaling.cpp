// Coefficient scaling on the worker pool.
#include "arith/scaling.hpp"

#include <cstddef>
#include <vector>

#include "parallel/parallel_map.hpp"

namespace kvx {

void scale_into_parallel(Coef a, std::span<const Coef> in, std::span<Coef> out) {
    const Coef* source = in.data();
    Coef* target = out.data();
    Status done = parallel_for(in.size(), cheap_grain, [=](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) target[k] = source[k] * a;
        return success();
    });
    (void)done;  // the body cannot fail
}

CoefList times_coef_list(Coef a, std::span<const Coef> coef_list) {
    CoefList out(coef_list.size());
    scale_into(a, coef_list, out);
    return out;
}

CoefListList times_coef_list_list(Coef a, const CoefListList& coef_list_list) {
    if (coef_list_list.empty()) return {};
    CoefListList out = CoefListList::with_offsets(coef_list_list.offsets());
    scale_into(a, coef_list_list.values(), out.values());
    return out;
}

LinRecord times_lin(Coef a, LinView lin) {
    return LinRecord{IndexList(lin.index_list.begin(), lin.index_list.end()), times_coef_list(a, lin.coef_list)};
}

QuadRecord times_quad(Coef a, const QuadRecord& quad) {
    return QuadRecord{quad.index_list, quad.index_list_list, times_coef_list_list(a, quad.coef_list_list)};
}

}  // namespace kvx
