// Random streams of the samplers: one per read, derived from the seed and the read's number.
#pragma once

#include <bit>
#include <cstdint>

namespace kvx::sampling {

/// SplitMix64: a bijective 64-bit mix, used to spread a seed over a generator's state.
inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// xoshiro256++: fast, 256 bits of state, equidistributed in 64 bits. The stream of read r under
/// seed s depends on (s, r) alone, so a read gives the same sample on any thread of any machine.
class Stream {
public:
    Stream(std::uint64_t seed, std::uint64_t read) {
        std::uint64_t mix = seed;
        const std::uint64_t key = splitmix64(mix);
        std::uint64_t state = key ^ (read * 0xd1342543de82ef95ULL + 0x2545f4914f6cdd1dULL);
        splitmix64(state);  // one step apart from the key: reads next to each other share no prefix
        for (auto& word : s_) word = splitmix64(state);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    /// Uniform in [0, 1), 52 bits: the bits under an exponent of [1, 2), less 1 (the same on lanes).
    double uniform() { return to_uniform(next()); }
    static double to_uniform(std::uint64_t bits) {
        return std::bit_cast<double>((bits >> 12) | 0x3ff0000000000000ULL) - 1.0;
    }
    /// Uniform in [0, n) for n >= 1 (Lemire's multiply-shift; its bias is below 2**-32 for the sizes here).
    std::uint64_t below(std::uint64_t n) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    bool bit() { return (next() >> 63) != 0; }

    /// The state words, for code that runs several streams side by side.
    std::uint64_t& word(int k) { return s_[k]; }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

private:
    std::uint64_t s_[4];
};

/// Constants of exp_minus: 2**-f = 1 + f * (c1 + f * (c2 + ... + f * c6)), the Taylor polynomial.
inline constexpr double exp_coefs[6] = {-0.6931471805599453,    0.2402265069591007,      -0.05550410866482158,
                                        0.009618129107628477,   -0.0013333558146428443, 0.00015403530393381606};
inline constexpr double inverse_ln2 = 1.4426950408889634;
inline constexpr double round_shift = 0x1.8p52;  ///< added to a double below 2**51, rounds it to an integer

/// exp(-x) for x in [0, 40], to a relative error below 2e-7: the Metropolis test needs no more,
/// and plain arithmetic gives the same bits on every machine and in the vector code of the lanes.
inline double exp_minus(double x) {
    const double t = x * inverse_ln2;                 // in [0, 58]
    const double shifted = t + round_shift;           // the nearest integer k sits in the low bits
    const double f = t - (shifted - round_shift);     // in [-1/2, 1/2]: exp(-x) = 2**-k * 2**-f
    double p = exp_coefs[5];
    for (int c = 4; c >= 0; --c) p = exp_coefs[c] + f * p;
    p = 1.0 + f * p;
    const std::uint64_t k = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(round_shift);
    return p * std::bit_cast<double>((1023 - k) << 52);
}

}  // namespace kvx::sampling
