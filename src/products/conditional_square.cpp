// The conditional square: the plain square's rows with the shift carried on the diagonal.
#include "products/conditional_square.hpp"

#include "products/square.hpp"

namespace kvx {

Result<QuadRecord> pow_cond_bin(const LinRecord& lin, Coef c) {
    const Coef twice_c = c + c;
    const std::size_t n = lin.index_list.size();
    if (Status readable = square_row_readable(n, lin.coef_list.size(), 0); !readable) {
        return std::move(readable).failure();
    }
    QuadRecord square;
    square.index_list = lin.index_list;
    square.index_list_list.resize(n);
    square.coef_list_list.resize(n);
    const Index* index = lin.index_list.data();
    const Coef* coef = lin.coef_list.data();
    for (std::size_t r = 0; r < n; ++r) {
        const Coef shifted = twice_c + coef[r];
        fill_square_row(index, coef, n, r, coef[r] * shifted, square.index_list_list[r], square.coef_list_list[r]);
    }
    return square;
}

}  // namespace kvx
