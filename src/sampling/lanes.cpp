// The interleaved sweep: per variable, the eight lanes' Metropolis tests side by side (AVX2 where
// the processor has it, the step of lane_metropolis.hpp; plain code with the same arithmetic
// elsewhere), and one update pass over the row for all the lanes that flip.
#include "sampling/lanes.hpp"

#include <bit>
#include <cstdint>
#include <immintrin.h>

#include "sampling/lane_metropolis.hpp"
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

__attribute__((target("avx2"))) bool sweep_avx2(const Graph& g, const Slot* order, std::size_t count, double beta,
                                                 LaneState& st, const Control& control) {
    const avx2::Rows rows{st.fields(), st.bits.data(), g.start.data(), g.neighbour.data(), g.weight.data()};
    avx2::Half lo = avx2::load_half(st, 0), hi = avx2::load_half(st, 4);
    const __m256d vbeta = _mm256_set1_pd(beta);
    bool whole = true;
    for (std::size_t a = 0; a < count; ++a) {
        if (a + prefetch_distance < count) {
            // the neighbours' fields of a variable a little ahead: on large models they are cache
            // misses, which the flips would otherwise wait for one after another
            const Slot ahead = order[a + prefetch_distance];
            for (std::size_t k = rows.start[ahead]; k < rows.start[ahead + 1]; ++k) {
                const double* const fk = rows.field + static_cast<std::size_t>(rows.neighbour[k]) * L;
                _mm_prefetch(reinterpret_cast<const char*>(fk), _MM_HINT_T0);
            }
        }
        avx2::step(rows, order[a], lo, hi, vbeta, vbeta);
        if ((a & check_mask) == check_mask && control.should_stop()) {
            whole = false;
            break;
        }
    }
    avx2::store_half(st, 0, lo);
    avx2::store_half(st, 4, hi);
    return whole;
}

#endif

bool sweep_lanes(const Graph& g, const Slot* order, std::size_t count, double beta, LaneState& st,
                 const Control& control) {
#if defined(__x86_64__)
    if (avx2::available()) return sweep_avx2(g, order, count, beta, st, control);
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
