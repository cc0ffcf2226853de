// The vector step of eight Metropolis chains swept side by side, as four lanes in each of two AVX2
// registers: the interleaved annealer's reads (one inverse temperature for all) and parallel
// tempering's replicas (one each) run this same arithmetic, which their plain sweeps repeat lane by
// lane so that a chain's samples do not depend on the processor.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "sampling/graph.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling::avx2 {

struct Half {  // four lanes' energies and xoshiro256++ states in vector registers
    __m256d energy;
    __m256i s0, s1, s2, s3;
    __m256i lane_bit;  ///< each lane's bit in a variable's byte of values
};

__attribute__((target("avx2"))) inline __m256i rotl(__m256i x, int k) {
    return _mm256_or_si256(_mm256_slli_epi64(x, k), _mm256_srli_epi64(x, 64 - k));
}

/// The Metropolis test of four lanes with fields f at inverse temperatures beta; returns the flip
/// mask and sets the signs of the flips.
__attribute__((target("avx2"))) inline __m256d test_half(Half& h, __m256d f, unsigned bits, __m256d beta,
                                                           __m256d& sign) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256i mine = _mm256_and_si256(_mm256_set1_epi64x(bits), h.lane_bit);
    const __m256d on = _mm256_castsi256_pd(_mm256_cmpeq_epi64(mine, h.lane_bit));
    const __m256d d = _mm256_blendv_pd(f, _mm256_xor_pd(f, _mm256_set1_pd(-0.0)), on);
    const __m256d rise = _mm256_mul_pd(beta, d);
    const __m256d test = _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ), _mm256_cmp_pd(rise, _mm256_set1_pd(40.0), _CMP_LT_OQ));
    const __m256i mask = _mm256_castpd_si256(test);
    // xoshiro256++, the new state kept only where a rise is tested
    const __m256i out = _mm256_add_epi64(rotl(_mm256_add_epi64(h.s0, h.s3), 23), h.s0);
    const __m256i t = _mm256_slli_epi64(h.s1, 17);
    __m256i n2 = _mm256_xor_si256(h.s2, h.s0), n3 = _mm256_xor_si256(h.s3, h.s1);
    const __m256i n1 = _mm256_xor_si256(h.s1, n2), n0 = _mm256_xor_si256(h.s0, n3);
    n2 = _mm256_xor_si256(n2, t);
    n3 = rotl(n3, 45);
    h.s0 = _mm256_blendv_epi8(h.s0, n0, mask);
    h.s1 = _mm256_blendv_epi8(h.s1, n1, mask);
    h.s2 = _mm256_blendv_epi8(h.s2, n2, mask);
    h.s3 = _mm256_blendv_epi8(h.s3, n3, mask);
    const __m256d u = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(out, 12), _mm256_set1_epi64x(0x3ff0000000000000LL))), one);
    // exp_minus of the tested rises (0 elsewhere), operation for operation
    const __m256d x = _mm256_and_pd(rise, test);
    const __m256d tt = _mm256_mul_pd(x, _mm256_set1_pd(inverse_ln2));
    const __m256d shift = _mm256_set1_pd(round_shift);
    const __m256d shifted = _mm256_add_pd(tt, shift);
    const __m256d fr = _mm256_sub_pd(tt, _mm256_sub_pd(shifted, shift));
    __m256d p = _mm256_set1_pd(exp_coefs[5]);
    for (int c = 4; c >= 0; --c) p = _mm256_add_pd(_mm256_set1_pd(exp_coefs[c]), _mm256_mul_pd(fr, p));
    p = _mm256_add_pd(one, _mm256_mul_pd(fr, p));
    const __m256i k = _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(shift));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(1023), k), 52));
    const __m256d e = _mm256_mul_pd(p, scale);
    const __m256d flip = _mm256_or_pd(_mm256_cmp_pd(d, zero, _CMP_LE_OQ), _mm256_and_pd(test, _mm256_cmp_pd(u, e, _CMP_LT_OQ)));
    sign = _mm256_and_pd(flip, _mm256_blendv_pd(one, _mm256_set1_pd(-1.0), on));
    h.energy = _mm256_add_pd(h.energy, _mm256_and_pd(flip, d));
    return flip;
}

/// Lanes at .. at + 3 of eight chains kept as arrays (aligned to 32 bytes) of their energies and
/// stream words: State has double energy[8] and std::uint64_t s0[8] .. s3[8].
template <class State>
__attribute__((target("avx2"))) inline Half load_half(const State& st, std::size_t at) {
    Half h;
    h.energy = _mm256_load_pd(st.energy + at);
    h.s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s0 + at));
    h.s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s1 + at));
    h.s2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s2 + at));
    h.s3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s3 + at));
    const long long b = 1LL << at;
    h.lane_bit = _mm256_set_epi64x(b << 3, b << 2, b << 1, b);
    return h;
}

template <class State>
__attribute__((target("avx2"))) inline void store_half(State& st, std::size_t at, const Half& h) {
    _mm256_store_pd(st.energy + at, h.energy);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s0 + at), h.s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s1 + at), h.s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s2 + at), h.s2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s3 + at), h.s3);
}

/// What a sweep of eight chains reads and writes: their fields interleaved per variable
/// (field[i * 8 + l], a variable's eight on one cache line, so the loads are aligned), their values
/// as one byte per variable (bit l is lane l), and the graph's rows.
struct Rows {
    double* field;
    std::uint8_t* bits;
    const std::size_t* start;
    const Slot* neighbour;
    const double* weight;
};

/// Variable i's step in all eight lanes: the Metropolis tests, the new values, and the row's
/// fields moved by each lane's flip.
__attribute__((target("avx2"))) inline void step(const Rows& r, std::size_t i, Half& lo, Half& hi, __m256d beta_lo,
                                                 __m256d beta_hi) {
    double* const f = r.field + i * 8;
    const unsigned b = r.bits[i];
    __m256d sign_lo, sign_hi;
    const __m256d flip_lo = test_half(lo, _mm256_load_pd(f), b, beta_lo, sign_lo);
    const __m256d flip_hi = test_half(hi, _mm256_load_pd(f + 4), b, beta_hi, sign_hi);
    const unsigned flips = static_cast<unsigned>(_mm256_movemask_pd(flip_lo)) |
                           (static_cast<unsigned>(_mm256_movemask_pd(flip_hi)) << 4);
    r.bits[i] = static_cast<std::uint8_t>(b ^ flips);
    // the row is updated whether or not a lane flipped (adding zeros): a branch on the flips would
    // be mispredicted at middle temperatures (and across a ladder, where some replica flips often),
    // and each miss discards the next variables' work that runs ahead
    const std::size_t end = r.start[i + 1];
    for (std::size_t k = r.start[i]; k < end; ++k) {
        double* const fj = r.field + static_cast<std::size_t>(r.neighbour[k]) * 8;
        const __m256d w = _mm256_set1_pd(r.weight[k]);
        _mm256_store_pd(fj, _mm256_add_pd(_mm256_load_pd(fj), _mm256_mul_pd(sign_lo, w)));
        _mm256_store_pd(fj + 4, _mm256_add_pd(_mm256_load_pd(fj + 4), _mm256_mul_pd(sign_hi, w)));
    }
}

inline bool available() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace kvx::sampling::avx2

#endif
