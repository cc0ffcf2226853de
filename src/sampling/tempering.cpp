// Parallel tempering, one read at a time: its replicas swept eight side by side.
#include "sampling/tempering.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <immintrin.h>

#include "sampling/exact.hpp"
#include "sampling/lane_metropolis.hpp"

namespace kvx::sampling {

namespace {

constexpr std::size_t L = 8;  ///< replicas swept side by side
/// Stop checks inside a sweep happen every this many variables.
constexpr std::size_t check_mask = (std::size_t{1} << 14) - 1;
/// Rounds between fresh fields: the running float64 fields drift where coefficients mix scales.
constexpr std::uint64_t refresh_every = 1024;

/// Eight replicas: their fields interleaved per variable (field[i * 8 + l], a variable's eight on
/// one cache line), their values as one byte per variable (bit l is replica l), and each one's
/// energy, stream and inverse temperature.
struct Block {
    std::vector<double> room;
    double* fields() {
        auto at = reinterpret_cast<std::uintptr_t>(room.data());
        return reinterpret_cast<double*>((at + 63) & ~std::uintptr_t{63});
    }
    std::vector<std::uint8_t> bits;
    alignas(32) double energy[L];
    alignas(32) double beta[L];
    alignas(32) std::uint64_t s0[L], s1[L], s2[L], s3[L];
};

/// The fields and energies of the block's replicas from their values, as Walker::reset has them
/// for each replica alone (a replica whose value is 0 adds a zero).
void reset(const Graph& g, Block& b) {
    const std::size_t n = g.variables;
    double* const field = b.fields();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t l = 0; l < L; ++l) field[i * L + l] = g.linear[i];
    }
    double pairs[L] = {}, linear[L] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned on = b.bits[i];
        if (on == 0) continue;
        for (std::size_t l = 0; l < L; ++l) linear[l] += (on >> l) & 1u ? g.linear[i] : 0.0;
        for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k) {
            const Slot j = g.neighbour[k];
            const double w = g.weight[k];
            const unsigned both = j > i ? on & b.bits[j] : 0u;
            double* const fj = field + static_cast<std::size_t>(j) * L;
            for (std::size_t l = 0; l < L; ++l) {
                fj[l] += (on >> l) & 1u ? w : 0.0;
                pairs[l] += (both >> l) & 1u ? w : 0.0;
            }
        }
    }
    for (std::size_t l = 0; l < L; ++l) b.energy[l] = g.offset + linear[l] + pairs[l];
}

/// One Metropolis sweep of the block's replicas over every variable in order, one replica at a
/// time with the arithmetic of the vector sweep below; false when the run was stopped during it.
bool sweep_portable(const Graph& g, Block& b, const Control& control) {
    double* const field = b.fields();
    std::uint8_t* const bits = b.bits.data();
    double sign[L];
    for (std::size_t i = 0; i < g.variables; ++i) {
        double* const f = field + i * L;
        unsigned flips = 0;
        for (std::size_t l = 0; l < L; ++l) {
            const bool on = ((bits[i] >> l) & 1) != 0;
            const double d = on ? -f[l] : f[l];
            const double rise = b.beta[l] * d;
            bool flip = d <= 0.0;
            if (d > 0.0 && rise < 40.0) {
                const std::uint64_t out = Stream::rotl(b.s0[l] + b.s3[l], 23) + b.s0[l];
                const std::uint64_t t = b.s1[l] << 17;
                b.s2[l] ^= b.s0[l];
                b.s3[l] ^= b.s1[l];
                b.s1[l] ^= b.s2[l];
                b.s0[l] ^= b.s3[l];
                b.s2[l] ^= t;
                b.s3[l] = Stream::rotl(b.s3[l], 45);
                flip = Stream::to_uniform(out) < exp_minus(rise);
            }
            sign[l] = flip ? (on ? -1.0 : 1.0) : 0.0;
            b.energy[l] += flip ? d : 0.0;
            flips |= (flip ? 1u : 0u) << l;
        }
        bits[i] = static_cast<std::uint8_t>(bits[i] ^ flips);
        if (flips != 0) {
            for (std::size_t k = g.start[i]; k < g.start[i + 1]; ++k) {
                double* const fj = field + static_cast<std::size_t>(g.neighbour[k]) * L;
                for (std::size_t l = 0; l < L; ++l) fj[l] += sign[l] * g.weight[k];
            }
        }
        if ((i & check_mask) == check_mask && control.should_stop()) return false;
    }
    return true;
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) bool sweep_avx2(const Graph& g, Block& b, const Control& control) {
    const avx2::Rows rows{b.fields(), b.bits.data(), g.start.data(), g.neighbour.data(), g.weight.data()};
    const std::size_t n = g.variables;
    avx2::Half lo = avx2::load_half(b, 0), hi = avx2::load_half(b, 4);
    const __m256d beta_lo = _mm256_load_pd(b.beta), beta_hi = _mm256_load_pd(b.beta + 4);
    bool whole = true;
    for (std::size_t i = 0; i < n; ++i) {
        avx2::step(rows, i, lo, hi, beta_lo, beta_hi);
        if ((i & check_mask) == check_mask && control.should_stop()) {
            whole = false;
            break;
        }
    }
    avx2::store_half(b, 0, lo);
    avx2::store_half(b, 4, hi);
    return whole;
}

#endif

bool sweep(const Graph& g, Block& b, const Control& control) {
#if defined(__x86_64__)
    if (avx2::available()) return sweep_avx2(g, b, control);
#endif
    return sweep_portable(g, b, control);
}

/// Replica r's energy exactly, from the graph.
double exact_of(const Graph& g, const Block& b, std::size_t l, ExactSum& sum) {
    const std::uint8_t* const bits = b.bits.data();
    return exact_energy_where(g, [bits, l](std::size_t i) { return ((bits[i] >> l) & 1u) != 0; }, sum);
}

}  // namespace

ReadEnd temper(const Graph& graph, const TemperingSettings& settings, std::vector<std::uint8_t>& state, Stream& stream,
               const Control& control) {
    const std::size_t n = graph.variables;
    const std::size_t count = std::max<std::uint64_t>(settings.replicas, 2);
    ExactSum sum;
    double best_energy = exact_energy(graph, state.data(), sum);
    if (control.reached(best_energy)) return settings.sweeps == 0 ? ReadEnd::finished : ReadEnd::cut_short;
    if (n == 0) {
        control.work->fetch_add(settings.sweeps, std::memory_order_relaxed);
        return ReadEnd::finished;
    }
    std::vector<double> beta(count);
    for (std::size_t k = 0; k < count; ++k) {
        beta[k] = settings.hot * std::pow(settings.cold / settings.hot, static_cast<double>(k) / static_cast<double>(count - 1));
    }
    // Replica r is lane r % 8 of block r / 8; the lanes past the last replica sweep as the hottest
    // one does and take part in nothing else. Every replica has a stream of its own, seeded from
    // the read's (which then draws the exchanges).
    const std::size_t blocks = (count + L - 1) / L;
    std::vector<Block> block(blocks);
    for (std::size_t c = 0; c < blocks; ++c) {
        Block& b = block[c];
        b.room.resize(n * L + L);
        b.bits.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) b.bits[i] = state[i] != 0 ? 0xffu : 0u;
        for (std::size_t l = 0; l < L; ++l) {
            Stream own(stream.next(), c * L + l);
            b.s0[l] = own.word(0);
            b.s1[l] = own.word(1);
            b.s2[l] = own.word(2);
            b.s3[l] = own.word(3);
            b.beta[l] = beta[0];
        }
        reset(graph, b);
    }
    std::vector<std::size_t> at(count);  // at[k]: the replica at temperature k
    for (std::size_t k = 0; k < count; ++k) {
        at[k] = k;
        block[k / L].beta[k % L] = beta[k];
    }
    const auto energy_of = [&block](std::size_t r) -> double& { return block[r / L].energy[r % L]; };
    std::vector<std::uint8_t> best = state;
    const auto finish = [&](ReadEnd end) {
        state = best;
        return end;
    };
    for (std::uint64_t s = 0; s < settings.sweeps; ++s) {
        for (Block& b : block) {
            if (!sweep(graph, b, control)) return finish(ReadEnd::cut_short);
        }
        if ((s + 1) % refresh_every == 0) {
            for (Block& b : block) reset(graph, b);
        }
        // a replica below the best (by its running energy) is weighed exactly; the exact energy
        // then replaces its running one
        bool reached = false;
        for (std::size_t r = 0; r < count; ++r) {
            double& energy = energy_of(r);
            if (!(energy < best_energy)) continue;
            const Block& b = block[r / L];
            const double exact = exact_of(graph, b, r % L, sum);
            energy = exact;
            if (exact < best_energy) {
                best_energy = exact;
                for (std::size_t i = 0; i < n; ++i) best[i] = static_cast<std::uint8_t>((b.bits[i] >> (r % L)) & 1u);
                if (control.reached(best_energy)) reached = true;
            }
        }
        for (std::size_t k = s % 2; k + 1 < count; k += 2) {
            const double x = (beta[k + 1] - beta[k]) * (energy_of(at[k]) - energy_of(at[k + 1]));
            if (x <= 0.0 || (x < 40.0 && stream.uniform() < exp_minus(x))) {
                std::swap(at[k], at[k + 1]);
                block[at[k] / L].beta[at[k] % L] = beta[k];
                block[at[k + 1] / L].beta[at[k + 1] % L] = beta[k + 1];
            }
        }
        control.work->fetch_add(1, std::memory_order_relaxed);
        if (reached || control.should_stop()) return finish(s + 1 == settings.sweeps ? ReadEnd::finished : ReadEnd::cut_short);
    }
    return finish(ReadEnd::finished);
}

}  // namespace kvx::sampling
