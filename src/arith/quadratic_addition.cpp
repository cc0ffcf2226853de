// The linear-time merge of two quadratic expressions, row by row.
#include "arith/quadratic_addition.hpp"

#include <cstddef>
#include <utility>

#include "arith/linear_addition.hpp"
#include "arith/merge_rule.hpp"
#include "arith/scaling.hpp"

namespace kvx {

namespace {

/// Appends row k of `coefs` scaled by a as a new row of `out`.
template <class C>
[[gnu::always_inline]] inline void push_scaled_row(JaggedWriter<C>& out, const Jagged<C>& coefs, std::size_t k, C a) {
    const std::span<const C> row = coefs[k];
    out.open_row();
    if (row.size() == 1) {
        out.push_back(scaled(row[0], a));  // the common short row
    } else {
        const std::size_t base = out.size();
        out.resize(base + row.size());
        scale_into<C>(a, row, std::span<C>(out.data() + base, row.size()));
    }
}

}  // namespace

// The merge is defined as editing copies (IL, ILL, CLL) of quad in place, inserting rows of quad_
// at the walk's position i. Writing the result forward instead, with p rows of quad consumed and
// r rows of quad_ inserted (i = p + r), no row is ever removed, so
//   len(ILL) = len(quad.index_list_list) + r,   len(CLL) = len(quad.coef_list_list) + r,
// and while p <= len(quad.index_list_list), ILL is the result rows followed by the rows of quad from
// p on (likewise CLL, whose p never passes its length). Carrying a row over reads only CLL, so
// with a short index_list_list p can run past it; then ILL is not touched again and the rows
// carried over from there on add no column list. The failures below use these identities.
template <class C>
Result<BasicQuadRecord<C>> add_quad(const BasicQuadRecord<C>& quad, const BasicQuadRecord<C>& quad_,
                                    std::type_identity_t<C> a, std::type_identity_t<C> a_) {
    const IndexList& X = quad.index_list;
    const IndexListList& XL = quad.index_list_list;
    const Jagged<C>& XC = quad.coef_list_list;
    const IndexList& Y = quad_.index_list;
    const IndexListList& YL = quad_.index_list_list;
    const Jagged<C>& YC = quad_.coef_list_list;
    const std::size_t n = X.size(), nl = XL.size(), nc = XC.size();
    const std::size_t n_ = Y.size(), yl = YL.size(), yc = YC.size();

    const bool zero_a = a == C(0);
    const bool zero_a_ = a_ == C(0);
    if ((zero_a && zero_a_) || (n == 0 && n_ == 0)) return BasicQuadRecord<C>{};
    if (zero_a || n == 0) return times_quad(a_, quad_);
    if (zero_a_ || n_ == 0) return times_quad(a, quad);

    // Every output row and value comes from a row or value of the operands, and each of those is
    // used at most once: their totals bound the result, whose room is taken once and trimmed after.
    BasicQuadRecord<C> out;
    out.index_list.reserve(n + n_);
    JaggedWriter<Index> columns_out(nl + n_, XL.values().size() + YL.values().size());
    JaggedWriter<C> coefs_out(nc + n_, XC.values().size() + YC.values().size());

    std::size_t p = 0;
    std::size_t j = 0;
    std::size_t r = 0;
    while (p < n || j < n_) {
        const std::size_t i = p + r;
        // The rows are merged by their row variables as the terms of a row by their columns.
        const MergeStep take = p == n ? MergeStep::right : j == n_ ? MergeStep::left : merge_step(X[p], Y[j]);
        if (take == MergeStep::both) {
            if (p >= nl) return out_of_bounds(nl + r, i);
            if (p >= nc) return out_of_bounds(nc + r, i);
            if (j >= yl) return out_of_bounds(yl, j);
            if (j >= yc) return out_of_bounds(yc, j);
            columns_out.open_row();
            coefs_out.open_row();
            Status row = append_add_lin(BasicLinView<C>(XL[p], XC[p]), BasicLinView<C>(YL[j], YC[j]), a, a_, columns_out, coefs_out);
            if (!row) return std::move(row).failure();
            out.index_list.push_back(X[p]);
            ++p;
            ++j;
        } else if (take == MergeStep::left) {
            if (p >= nc) return out_of_bounds(nc + r, i);
            out.index_list.push_back(X[p]);
            if (p < nl) columns_out.push_row(XL[p]);
            push_scaled_row(coefs_out, XC, p, a);
            ++p;
        } else {
            if (j >= yl) return out_of_bounds(yl, j);
            if (p > nl) return insertion_out_of_bounds(i, nl + r);
            if (j >= yc) return out_of_bounds(yc, j);
            out.index_list.push_back(Y[j]);
            columns_out.push_row(YL[j]);
            push_scaled_row(coefs_out, YC, j, a_);
            ++j;
            ++r;
        }
    }
    // Rows of quad beyond its index_list were never visited: they stay last, unscaled.
    for (std::size_t k = n; k < nl; ++k) columns_out.push_row(XL[k]);
    for (std::size_t k = n; k < nc; ++k) coefs_out.push_row(XC[k]);
    out.index_list_list = std::move(columns_out).finish();
    out.coef_list_list = std::move(coefs_out).finish();
    return out;
}

template Result<QuadRecord> add_quad(const QuadRecord&, const QuadRecord&, Coef, Coef);
template Result<Quad64Record> add_quad(const Quad64Record&, const Quad64Record&, Coef64, Coef64);

}  // namespace kvx
