// Memory for the flat arrays of jagged rows: large blocks mapped directly, with huge pages.
#include <sys/mman.h>

#include <cstddef>
#include <new>

#include "core/jagged.hpp"

namespace kvx {

namespace {

// Below this a block comes from the ordinary allocator, which serves small blocks from pages it
// already holds. Above it a fresh mapping with huge pages costs one fault per 2 MiB; the C library
// would map such blocks too (or hand back and fault in again the top of its heap), in 4 KiB pages.
// The price is the kernel's zeroing of every fresh page, which a block reused from the heap avoids.
constexpr std::size_t mapped_threshold = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

void* allocate_flat(std::size_t bytes) {
    if (bytes < mapped_threshold) return ::operator new(bytes);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the block stays in small pages.
    (void)madvise(block, bytes - bytes % huge_page, MADV_HUGEPAGE);
    return block;
}

void release_flat(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < mapped_threshold) {
        ::operator delete(block);
        return;
    }
    munmap(block, bytes);
}

}  // namespace kvx
