// The linear-time merge of two linear expressions.
#include "arith/linear_addition.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "arith/merge_rule.hpp"

namespace kvx {

namespace {

// The number of steps at which the merge walk of the two index lists meets equal indices.
std::size_t count_shared_steps(std::span<const Index> I, std::span<const Index> J) {
    std::size_t p = 0, j = 0, shared = 0;
    merge_runs(I, J, p, j, [&](MergeStep step) __attribute__((always_inline)) {
        shared += step == MergeStep::both;
        return true;
    });
    return shared;
}

template <class Out, class T>
void append_span(Out& out, std::span<const T> values) {
    out.insert(out.end(), values.begin(), values.end());
}

}  // namespace

// The merge is defined as editing a copy (IL, CL) of lin in place. Writing the result forward
// instead, with p terms of lin consumed and the result holding i terms so far, the working
// lists at any moment are
//   IL = result indices ++ lin.index_list[p..n)       len(IL) = i + n - p
//   CL = result coefficients ++ lin.coef_list[p..m)   len(CL) = i + m - p
// (p never passes m: a term of lin is consumed only after its coefficient was read). Every
// length and position in the failures below is taken from these two identities; i and the
// positions count from where this row starts in the output lists.
template <class V, class IndexOut, class CoefOut>
Status append_add_lin(BasicLinView<V> lin, BasicLinView<V> lin_, std::type_identity_t<V> a, std::type_identity_t<V> a_,
                      IndexOut& index_out, CoefOut& coef_out) {
    const bool zero_a = a == V(0);
    const bool zero_a_ = a_ == V(0);
    if (zero_a && zero_a_) return success();
    const std::size_t index_base = index_out.size();
    const std::size_t coef_base = coef_out.size();
    const auto scaled_copy = [&](BasicLinView<V> only, V factor) {
        append_span(index_out, only.index_list);
        coef_out.resize(coef_base + only.coef_list.size());
        scale_into<V>(factor, only.coef_list, std::span<V>(coef_out.data() + coef_base, only.coef_list.size()));
        return success();
    };
    if (zero_a) return scaled_copy(lin_, a_);
    if (zero_a_) return scaled_copy(lin, a);

    const auto I = lin.index_list;
    const auto C = lin.coef_list;
    const auto J = lin_.index_list;
    const auto K = lin_.coef_list;
    const std::size_t n = I.size(), m = C.size(), n_ = J.size(), m_ = K.size();

    std::size_t p = 0;
    std::size_t j = 0;
    while (p < n && j < n_) {
        const std::size_t i = index_out.size() - index_base;
        const MergeStep step = merge_step(I[p], J[j]);
        if (step == MergeStep::left) {
            if (p >= m) return out_of_bounds(i + (m - p), i);
            index_out.push_back(I[p]);
            coef_out.push_back(scaled(C[p], a));
            ++p;
        } else if (step == MergeStep::right) {
            if (j >= m_) return out_of_bounds(m_, j);
            index_out.push_back(J[j]);
            coef_out.push_back(scaled(K[j], a_));
            ++j;
        } else {
            if (p >= m) return out_of_bounds(i + (m - p), i);
            if (j >= m_) return out_of_bounds(m_, j);
            if (const V s = merged(scaled(C[p], a), scaled(K[j], a_)); kept(s)) {
                index_out.push_back(I[p]);
                coef_out.push_back(s);
            }
            ++p;
            ++j;
        }
    }

    const std::size_t i = index_out.size() - index_base;
    if (p < n) {
        // The rest of lin is scaled at positions i .. i + n - p - 1 of CL.
        if (m < n) return out_of_bounds(i + (m - p), i + (m - p));
        append_span(index_out, I.subspan(p));
        for (std::size_t k = p; k < n; ++k) coef_out.push_back(scaled(C[k], a));
        append_span(coef_out, C.subspan(n));  // surplus, left unscaled
    } else if (j < n_) {
        // All of lin is consumed (p = n <= m). The rest of lin_ is appended behind lin's surplus
        // coefficients, and the scaling by a_ covers positions i .. i + n_ - j - 1 of
        // CL = result ++ C[n..m) ++ K[j..m_), whichever lists those positions fall into.
        const std::size_t tail = (m - n) + (m_ - j);
        const std::size_t scaled_count = n_ - j;
        if (tail < scaled_count) return out_of_bounds(i + tail, i + tail);
        append_span(index_out, J.subspan(j));
        append_span(coef_out, C.subspan(n));
        append_span(coef_out, K.subspan(j));
        for (std::size_t k = coef_base + i; k < coef_base + i + scaled_count; ++k) coef_out[k] = scaled(coef_out[k], a_);
    } else {
        append_span(coef_out, C.subspan(p));  // lin's surplus coefficients
    }
    return success();
}

template <class V>
Result<BasicLinRecord<V>> add_lin(BasicLinView<V> lin, BasicLinView<V> lin_, std::type_identity_t<V> a,
                                  std::type_identity_t<V> a_) {
    BasicLinRecord<V> out;
    if (a != V(0) && a_ != V(0)) {
        // Indices met in both operands at the same step share one slot, so the result needs at most
        // n + n_ - shared entries (fewer only when sums cancel); counting them first keeps a merged
        // list from holding twice the room it uses.
        const std::size_t shared = count_shared_steps(lin.index_list, lin_.index_list);
        const std::size_t m = lin.coef_list.size(), m_ = lin_.coef_list.size();
        out.index_list.reserve(lin.index_list.size() + lin_.index_list.size() - shared);
        out.coef_list.reserve(m + m_ - std::min(shared, std::min(m, m_)));
    }
    if (Status status = append_add_lin(lin, lin_, a, a_, out.index_list, out.coef_list); !status) {
        return std::move(status).failure();
    }
    return out;
}

#define KVX_LINEAR_ADDITION(C)                                                                                 \
    template Status append_add_lin(BasicLinView<C>, BasicLinView<C>, C, C, IndexList&, std::vector<C>&);       \
    template Status append_add_lin(BasicLinView<C>, BasicLinView<C>, C, C, JaggedWriter<Index>&, JaggedWriter<C>&); \
    template Result<BasicLinRecord<C>> add_lin(BasicLinView<C>, BasicLinView<C>, C, C);
KVX_LINEAR_ADDITION(Coef)
KVX_LINEAR_ADDITION(Coef64)
#undef KVX_LINEAR_ADDITION

}  // namespace kvx
