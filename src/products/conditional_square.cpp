// The conditional square: the plain square's rows with the shift carried on the diagonal.
#include "products/conditional_square.hpp"

#include "products/square.hpp"

namespace kvx {

template <class C>
Result<BasicQuadRecord<C>> pow_cond_bin(const BasicLinRecord<C>& lin, std::type_identity_t<C> c) {
    const C twice_c = c + c;
    // The sum is rounded before the product: c_i * ((c + c) + c_i).
    return square_rows(lin, [twice_c](C c_i) { return c_i * (twice_c + c_i); });
}

template Result<QuadRecord> pow_cond_bin(const LinRecord&, Coef);
template Result<Quad64Record> pow_cond_bin(const Lin64Record&, Coef64);

}  // namespace kvx
