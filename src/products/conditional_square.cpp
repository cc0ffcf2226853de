// The conditional square: the plain square's rows with the shift carried on the diagonal.
#include "products/conditional_square.hpp"

#include "products/square.hpp"

namespace kvx {

Result<QuadRecord> pow_cond_bin(const LinRecord& lin, Coef c) {
    const Coef twice_c = c + c;
    // The sum is rounded before the product: c_i * ((c + c) + c_i).
    return square_rows(lin, [twice_c](Coef c_i) { return c_i * (twice_c + c_i); });
}

}  // namespace kvx
