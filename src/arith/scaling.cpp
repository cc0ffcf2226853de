// Coefficient scaling on the worker pool.
#include "arith/scaling.hpp"

#include <cstddef>
#include <vector>

#include "parallel/parallel_map.hpp"

namespace kvx {

// Each range writes only its own slots of target, so the ranges share no output and need no lock;
// out must already hold in.size() entries.
template <class C>
void scale_into_parallel(C a, std::span<const C> in, std::span<C> out) {
    const C* source = in.data();
    C* target = out.data();
    Status done = parallel_for(in.size(), cheap_grain, [=](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) target[k] = source[k] * a;
        return success();
    });
    (void)done;  // the body cannot fail
}

template <class C>
std::vector<C> times_coef_list(std::type_identity_t<C> a, std::span<const C> coef_list) {
    std::vector<C> out(coef_list.size());
    // Up to cheap_grain values are scaled on the calling thread, longer lists on the pool.
    scale_into<C>(a, coef_list, out);
    return out;
}

template <class C>
Jagged<C> times_coef_list_list(std::type_identity_t<C> a, const Jagged<C>& coef_list_list) {
    if (coef_list_list.empty()) return {};
    // Reusing the row bounds lets one flat scaling serve all rows: offsets 0, 2, 2, 5 mean five
    // products, and the middle row stays empty.
    Jagged<C> out = Jagged<C>::with_offsets(coef_list_list.offsets());
    scale_into<C>(a, coef_list_list.values(), out.values());
    return out;
}

template <class C>
BasicLinRecord<C> times_lin(std::type_identity_t<C> a, BasicLinView<C> lin) {
    return BasicLinRecord<C>{IndexList(lin.index_list.begin(), lin.index_list.end()),
                             times_coef_list<C>(a, lin.coef_list)};
}

// A zero factor gets no shortcut: every term stays, and a NaN or infinite coefficient becomes NaN,
// not zero.
template <class C>
BasicQuadRecord<C> times_quad(std::type_identity_t<C> a, const BasicQuadRecord<C>& quad) {
    return BasicQuadRecord<C>{quad.index_list, quad.index_list_list, times_coef_list_list<C>(a, quad.coef_list_list)};
}

// The template bodies are visible only here, so a further coefficient type needs its own line
// below or callers fail to link.
#define KVX_SCALING(C)                                                                        \
    template void scale_into_parallel(C, std::span<const C>, std::span<C>);                    \
    template std::vector<C> times_coef_list<C>(C, std::span<const C>);                         \
    template Jagged<C> times_coef_list_list<C>(C, const Jagged<C>&);                           \
    template BasicLinRecord<C> times_lin<C>(C, BasicLinView<C>);                               \
    template BasicQuadRecord<C> times_quad<C>(C, const BasicQuadRecord<C>&);
KVX_SCALING(Coef)
KVX_SCALING(Coef64)
#undef KVX_SCALING

}  // namespace kvx
