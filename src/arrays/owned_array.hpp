// A fixed-size array that the kernels write once and a Python buffer object later takes over.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kvx {

/// n elements, left uninitialised (every kernel writes each element once), freed with delete[].
template <class T>
struct OwnedArray {
    std::unique_ptr<T[]> data;
    std::size_t size = 0;

    static OwnedArray uninitialised(std::size_t n) { return OwnedArray{std::make_unique_for_overwrite<T[]>(n), n}; }
    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
    std::span<T> span() { return {data.get(), size}; }
    std::span<const T> span() const { return {data.get(), size}; }
};

}  // namespace kvx
