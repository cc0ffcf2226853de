// The interleaved sweep: per variable, the eight lanes' Metropolis tests side by side (AVX2 where
// the processor has it, plain code with the same arithmetic elsewhere), and one update pass over the
// row for all the lanes that flip.
#include "sampling/lanes.hpp"

#include <bit>
#include <cstdint>
#include <immintrin.h>

#include "sampling/walker.hpp"

namespace kvx::sampling {

namespace {

constexpr std::size_t L = lane_count;
constexpr std::size_t check_mask = (std::size_t{1} << 16) - 1;
constexpr std::size_t prefetch_distance = 8;

/// The eight lanes of a pass: fields interleaved per variable (field[i * 8 + l]), values as one
/// byte per variable (bit l is lane l), and each lane's energy and stream.
struct LaneState {
    /// Room for the fields, of which fields() is the part that starts on a cache line: a
    /// variable's eight fields then share one line.
    std::vector<double> room;
    double* fields() {
        auto at = reinterpret_cast<std::uintptr_t>(room.data());
        return reinterpret_cast<double*>((at + 63) & ~std::uintptr_t{63});
    }
    std::vector<std::uint8_t> bits;
    alignas(32) double energy[L];
    alignas(32) std::uint64_t s0[L], s1[L], s2[L], s3[L];
};

/// The sweep one lane at a time. Per lane it is the single read's sweep: the stream advances only
/// where a rise is tested, and a lane that does not flip adds a signed zero to its neighbours'
/// fields, which changes no later test.
bool sweep_portable(const Graph& g, const Slot* order, std::size_t count, double beta, LaneState& st,
                    const Control& control) {
    double* const field = st.fields();
    std::uint8_t* const bits = st.bits.data();
    double sign[L];
    for (std::size_t a = 0; a < count; ++a) {
        const Slot i = order[a];
        double* const f = field + static_cast<std::size_t>(i) * L;
        unsigned flips = 0;
        for (std::size_t l = 0; l < L; ++l) {
            const bool on = ((bits[i] >> l) & 1) != 0;
            const double d = on ? -f[l] : f[l];
            const double rise = beta * d;
            bool flip = d <= 0.0;
            if (d > 0.0 && rise < 40.0) {
                const std::uint64_t out = Stream::rotl(st.s0[l] + st.s3[l], 23) + st.s0[l];
                const std::uint64_t t = st.s1[l] << 17;
                st.s2[l] ^= st.s0[l];
                st.s3[l] ^= st.s1[l];
                st.s1[l] ^= st.s2[l];
                st.s0[l] ^= st.s3[l];
                st.s2[l] ^= t;
                st.s3[l] = Stream::rotl(st.s3[l], 45);
                flip = Stream::to_uniform(out) < exp_minus(rise);
            }
            sign[l] = flip ? (on ? -1.0 : 1.0) : 0.0;
            st.energy[l] += flip ? d : 0.0;
            flips |= (flip ? 1u : 0u) << l;
        }
        bits[i] = static_cast<std::uint8_t>(bits[i] ^ flips);
        if (flips != 0) {
            const std::size_t end = g.start[i + 1];
            for (std::size_t k = g.start[i]; k < end; ++k) {
                double* const fj = field + static_cast<std::size_t>(g.neighbour[k]) * L;
                for (std::size_t l = 0; l < L; ++l) fj[l] += sign[l] * g.weight[k];
            }
        }
        if ((a & check_mask) == check_mask && control.should_stop()) return false;
    }
    return true;
}

#if defined(__x86_64__)

struct Half {  // four lanes in vector registers
    __m256d energy;
    __m256i s0, s1, s2, s3;
    __m256i lane_bit;
};

__attribute__((target("avx2"))) inline __m256i rotl(__m256i x, int k) {
    return _mm256_or_si256(_mm256_slli_epi64(x, k), _mm256_srli_epi64(x, 64 - k));
}

/// The Metropolis test of four lanes; returns the flip mask and sets the signs of the flips.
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

__attribute__((target("avx2"))) inline Half load_half(const LaneState& st, std::size_t at) {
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

__attribute__((target("avx2"))) inline void store_half(LaneState& st, std::size_t at, const Half& h) {
    _mm256_store_pd(st.energy + at, h.energy);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s0 + at), h.s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s1 + at), h.s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s2 + at), h.s2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s3 + at), h.s3);
}

__attribute__((target("avx2"))) bool sweep_avx2(const Graph& g, const Slot* order, std::size_t count, double beta,
                                                 LaneState& st, const Control& control) {
    double* const field = st.fields();
    std::uint8_t* const bits = st.bits.data();
    const std::size_t* const start = g.start.data();
    const Slot* const neighbour = g.neighbour.data();
    const double* const weight = g.weight.data();
    Half lo = load_half(st, 0), hi = load_half(st, 4);
    const __m256d vbeta = _mm256_set1_pd(beta);
    bool whole = true;
    for (std::size_t a = 0; a < count; ++a) {
        if (a + prefetch_distance < count) {
            // the neighbours' fields of a variable a little ahead: on large models they are cache
            // misses, which the flips would otherwise wait for one after another
            const Slot ahead = order[a + prefetch_distance];
            for (std::size_t k = start[ahead]; k < start[ahead + 1]; ++k) {
                _mm_prefetch(reinterpret_cast<const char*>(field + static_cast<std::size_t>(neighbour[k]) * L), _MM_HINT_T0);
            }
        }
        const Slot i = order[a];
        double* const f = field + static_cast<std::size_t>(i) * L;
        const unsigned b = bits[i];
        __m256d sign_lo, sign_hi;
        const __m256d flip_lo = test_half(lo, _mm256_loadu_pd(f), b, vbeta, sign_lo);
        const __m256d flip_hi = test_half(hi, _mm256_loadu_pd(f + 4), b, vbeta, sign_hi);
        const unsigned flips = static_cast<unsigned>(_mm256_movemask_pd(flip_lo)) |
                               (static_cast<unsigned>(_mm256_movemask_pd(flip_hi)) << 4);
        bits[i] = static_cast<std::uint8_t>(b ^ flips);
        // the row is updated whether or not a lane flipped (adding zeros): a branch on the flips
        // would be mispredicted at middle temperatures, and each miss discards the next variables'
        // work that runs ahead
        const std::size_t end = start[i + 1];
        for (std::size_t k = start[i]; k < end; ++k) {
            double* const fj = field + static_cast<std::size_t>(neighbour[k]) * L;
            const __m256d w = _mm256_set1_pd(weight[k]);
            _mm256_storeu_pd(fj, _mm256_add_pd(_mm256_loadu_pd(fj), _mm256_mul_pd(sign_lo, w)));
            _mm256_storeu_pd(fj + 4, _mm256_add_pd(_mm256_loadu_pd(fj + 4), _mm256_mul_pd(sign_hi, w)));
        }
        if ((a & check_mask) == check_mask && control.should_stop()) {
            whole = false;
            break;
        }
    }
    store_half(st, 0, lo);
    store_half(st, 4, hi);
    return whole;
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

#endif

bool sweep_lanes(const Graph& g, const Slot* order, std::size_t count, double beta, LaneState& st,
                 const Control& control) {
#if defined(__x86_64__)
    if (has_avx2()) return sweep_avx2(g, order, count, beta, st, control);
#endif
    return sweep_portable(g, order, count, beta, st, control);
}

}  // namespace

void anneal_lanes(const Graph& graph, const MoveSet& moves, const Schedule& schedule, bool polish,
                  std::array<std::vector<std::uint8_t>, lane_count>& states, std::array<Stream, lane_count>& streams,
                  const Control& control, std::array<ReadEnd, lane_count>& ends) {
    const std::size_t n = graph.variables;
    LaneState st;
    st.room.resize(n * L + L);
    st.bits.assign(n, 0);
    // The fields and energies exactly as Walker::reset computes them for each read alone, in one
    // pass over the rows for all eight (a lane whose value is 0 adds a zero).
    double* const field = st.fields();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned b = 0;
        for (std::size_t l = 0; l < L; ++l) b |= (states[l][i] & 1u) << l;
        st.bits[i] = static_cast<std::uint8_t>(b);
        for (std::size_t l = 0; l < L; ++l) field[i * L + l] = graph.linear[i];
    }
    double pairs[L] = {}, linear[L] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = st.bits[i];
        if (b == 0) continue;
        for (std::size_t l = 0; l < L; ++l) linear[l] += (b >> l) & 1u ? graph.linear[i] : 0.0;
        for (std::size_t k = graph.start[i]; k < graph.start[i + 1]; ++k) {
            const Slot j = graph.neighbour[k];
            const double w = graph.weight[k];
            const unsigned both = j > i ? b & st.bits[j] : 0u;
            double* const fj = field + static_cast<std::size_t>(j) * L;
            for (std::size_t l = 0; l < L; ++l) {
                fj[l] += (b >> l) & 1u ? w : 0.0;
                pairs[l] += (both >> l) & 1u ? w : 0.0;
            }
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        st.energy[l] = graph.offset + linear[l] + pairs[l];
        st.s0[l] = streams[l].word(0);
        st.s1[l] = streams[l].word(1);
        st.s2[l] = streams[l].word(2);
        st.s3[l] = streams[l].word(3);
    }
    ends.fill(ReadEnd::finished);
    bool annealed = true;
    ExactSum sum;
    const std::uint64_t sweeps = schedule.size();
    for (std::uint64_t s = 0; s < sweeps; ++s) {
        const double beta = schedule[s];
        const bool whole = sweep_lanes(graph, moves.free.data(), moves.free.size(), beta, st, control);
        control.work->fetch_add(L, std::memory_order_relaxed);
        // as reached_exactly() for each lane: its running energy says, its exact energy decides
        bool reached = false;
        for (std::size_t l = 0; l < L; ++l) {
            if (!control.target || st.energy[l] > *control.target) continue;
            const std::uint8_t* const bits = st.bits.data();
            st.energy[l] = exact_energy_where(graph, [bits, l](std::size_t i) { return ((bits[i] >> l) & 1u) != 0; }, sum);
            reached = control.reached(st.energy[l]) || reached;
        }
        if (reached || !whole || control.should_stop()) {
            // a target reached with the last sweep, and nothing after it, leaves all the work done
            const bool all_done = reached && whole && s + 1 == sweeps && !polish;
            ends.fill(all_done ? ReadEnd::finished : ReadEnd::cut_short);
            annealed = false;
            break;
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t i = 0; i < n; ++i) states[l][i] = static_cast<std::uint8_t>((st.bits[i] >> l) & 1u);
        streams[l].word(0) = st.s0[l];
        streams[l].word(1) = st.s1[l];
        streams[l].word(2) = st.s2[l];
        streams[l].word(3) = st.s3[l];
    }
    if (annealed && !polish) {
        for (std::size_t l = 0; l < L; ++l) reached_exactly(control, graph, states[l].data(), st.energy[l], sum, true);
    }
    if (!annealed || !polish) return;
    st.room = {};
    st.bits = {};
    for (std::size_t l = 0; l < L; ++l) {
        Placement none;
        ends[l] = polish_read(graph, moves, states[l], none, control);
    }
}

}  // namespace kvx::sampling
