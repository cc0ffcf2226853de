// The smallest of n keys, kept as the keys change one at a time: a tree of minima over the
// variables, for searches that want the best flip without looking at every variable.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "sampling/graph.hpp"
#include "sampling/random.hpp"

namespace kvx::sampling {

/// A complete binary tree over `size` leaves (n rounded up to a power of two), each node holding
/// the smallest key below it and how many leaves hold that key. Setting a key costs O(log n);
/// the smallest key is the root's, and one of the leaves holding it is drawn uniformly in O(log n).
/// A leaf that is out of the tree holds +infinity.
class Ranked {
public:
    static constexpr double absent = std::numeric_limits<double>::infinity();

    explicit Ranked(std::size_t n) {
        size_ = 1;
        while (size_ < n) size_ <<= 1;
        key_.assign(2 * size_, absent);
        count_.assign(2 * size_, 0);
        for (std::size_t i = 0; i < size_; ++i) count_[size_ + i] = 1;
        for (std::size_t v = size_ - 1; v >= 1; --v) pull(v);
    }

    /// Sets every leaf's key at once (O(n)): keys[i] for i below keys.size(), absent above.
    template <class Key>
    void assign(std::size_t n, Key&& key) {
        for (std::size_t i = 0; i < size_; ++i) key_[size_ + i] = i < n ? key(i) : absent;
        for (std::size_t v = size_ - 1; v >= 1; --v) pull(v);
    }

    void set(std::size_t i, double key) {
        std::size_t v = size_ + i;
        if (key_[v] == key) return;
        key_[v] = key;
        for (v >>= 1; v >= 1; v >>= 1) {
            const double before = key_[v];
            const std::uint32_t had = count_[v];
            pull(v);
            if (key_[v] == before && count_[v] == had) break;  // nothing above changes
        }
    }

    double key(std::size_t i) const { return key_[size_ + i]; }
    double smallest() const { return key_[1]; }
    /// Leaves holding the smallest key (all of them when every key is absent).
    std::uint32_t ties() const { return count_[1]; }

    /// The k-th (from 0, in leaf order) of the leaves holding the smallest key; k < ties().
    std::size_t tie(std::uint32_t k) const {
        const double best = key_[1];
        std::size_t v = 1;
        while (v < size_) {
            const std::size_t left = 2 * v;
            if (key_[left] == best) {
                if (k < count_[left]) {
                    v = left;
                    continue;
                }
                k -= count_[left];
            }
            v = left + 1;
        }
        return v - size_;
    }

private:
    void pull(std::size_t v) {
        const double a = key_[2 * v], b = key_[2 * v + 1];
        if (a < b) {
            key_[v] = a;
            count_[v] = count_[2 * v];
        } else if (b < a) {
            key_[v] = b;
            count_[v] = count_[2 * v + 1];
        } else {
            key_[v] = a;
            count_[v] = count_[2 * v] + count_[2 * v + 1];
        }
    }

    std::size_t size_ = 1;
    std::vector<double> key_;
    std::vector<std::uint32_t> count_;
};

}  // namespace kvx::sampling
