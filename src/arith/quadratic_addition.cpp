// The linear-time merge of two quadratic expressions, row by row.
#include "arith/quadratic_addition.hpp"

#include <cstddef>
#include <utility>

#include "arith/linear_addition.hpp"
#include "arith/scaling.hpp"

namespace kvx {

// The merge is defined as editing copies (IL, ILL, CLL) of quad in place, inserting rows of quad_
// at the walk's position i. Writing the result forward instead, with p rows of quad consumed and
// r rows of quad_ inserted (i = p + r), no row is ever removed, so
//   len(ILL) = len(quad.index_list_list) + r,   len(CLL) = len(quad.coef_list_list) + r,
// and while p <= len(quad.index_list_list), ILL is the result rows followed by the rows of quad from
// p on (likewise CLL, whose p never passes its length). Carrying a row over reads only CLL, so
// with a short index_list_list p can run past it; then ILL is not touched again and the rows
// carried over from there on add no column list. The failures below use these identities.
Result<QuadRecord> add_quad(const QuadRecord& quad, const QuadRecord& quad_, Coef a, Coef a_) {
    const IndexList& X = quad.index_list;
    const IndexListList& XL = quad.index_list_list;
    const CoefListList& XC = quad.coef_list_list;
    const IndexList& Y = quad_.index_list;
    const IndexListList& YL = quad_.index_list_list;
    const CoefListList& YC = quad_.coef_list_list;
    const std::size_t n = X.size(), nl = XL.size(), nc = XC.size();
    const std::size_t n_ = Y.size(), yl = YL.size(), yc = YC.size();

    const bool zero_a = a == 0.0f;
    const bool zero_a_ = a_ == 0.0f;
    if ((zero_a && zero_a_) || (n == 0 && n_ == 0)) return QuadRecord{};
    if (zero_a || n == 0) return times_quad(a_, quad_);
    if (zero_a_ || n_ == 0) return times_quad(a, quad);

    QuadRecord out;
    out.index_list.reserve(n + n_);
    out.index_list_list.reserve(nl + n_);
    out.coef_list_list.reserve(nc + n_);

    std::size_t p = 0;
    std::size_t j = 0;
    std::size_t r = 0;
    while (p < n || j < n_) {
        const std::size_t i = p + r;
        if (p < n && j < n_ && X[p] == Y[j]) {
            if (p >= nl) return out_of_bounds(nl + r, i);
            if (p >= nc) return out_of_bounds(nc + r, i);
            if (j >= yl) return out_of_bounds(yl, j);
            if (j >= yc) return out_of_bounds(yc, j);
            Result<LinRecord> row = add_lin(LinView(XL[p], XC[p]), LinView(YL[j], YC[j]), a, a_);
            if (!row) return std::move(row).failure();
            out.index_list.push_back(X[p]);
            out.index_list_list.push_back(std::move(row.value().index_list));
            out.coef_list_list.push_back(std::move(row.value().coef_list));
            ++p;
            ++j;
        } else if (j == n_ || (p < n && X[p] < Y[j])) {
            if (p >= nc) return out_of_bounds(nc + r, i);
            Result<CoefList> coefs = times_coef_list(a, XC[p]);
            if (!coefs) return std::move(coefs).failure();
            out.index_list.push_back(X[p]);
            if (p < nl) out.index_list_list.push_back(XL[p]);
            out.coef_list_list.push_back(std::move(coefs).value());
            ++p;
        } else {
            if (j >= yl) return out_of_bounds(yl, j);
            if (p > nl) return insertion_out_of_bounds(i, nl + r);
            if (j >= yc) return out_of_bounds(yc, j);
            Result<CoefList> coefs = times_coef_list(a_, YC[j]);
            if (!coefs) return std::move(coefs).failure();
            out.index_list.push_back(Y[j]);
            out.index_list_list.push_back(YL[j]);
            out.coef_list_list.push_back(std::move(coefs).value());
            ++j;
            ++r;
        }
    }
    // Rows of quad beyond its index_list were never visited: they stay last, unscaled.
    if (nl > n) out.index_list_list.insert(out.index_list_list.end(), XL.begin() + n, XL.end());
    if (nc > n) out.coef_list_list.insert(out.coef_list_list.end(), XC.begin() + n, XC.end());
    return out;
}

}  // namespace kvx
