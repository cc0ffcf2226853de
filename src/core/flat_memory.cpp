// Memory for the flat arrays of jagged rows: large blocks mapped directly, with huge pages, and a
// few of them kept for reuse.
#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <new>

#include "core/flat_memory.hpp"

namespace kvx {

namespace {

// Below this a block comes from the ordinary allocator, which serves small blocks from pages it
// already holds. Above it a fresh mapping with huge pages costs one fault per 2 MiB instead of one
// per 4 KiB.
constexpr std::size_t mapped_threshold = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// A freshly mapped block is zeroed by the kernel page by page as it is first written, which for
// big results costs about as much as writing them. Freed blocks are therefore kept, like the
// C library keeps freed heap memory, and handed out again for a request they fit without wasting
// more than half of themselves; what is kept is bounded, and a block that does not fit is unmapped.
constexpr std::size_t kept_blocks = 8;
constexpr std::size_t kept_bytes = std::size_t{256} << 20;

struct Block {
    void* address = nullptr;
    std::size_t bytes = 0;
};

// Taken only around the bookkeeping (never while mapping or unmapping), so that no allocation or
// system call happens under it.
std::mutex kept_mutex;
std::array<Block, kept_blocks> kept;
std::size_t kept_total = 0;

// A fork while another thread (a worker that outlived a failed call) holds the mutex would leave
// the child's copy locked for ever: the mutex is taken across fork, as the C library does with its
// own locks.
void lock_for_fork() { kept_mutex.lock(); }
void unlock_after_fork() { kept_mutex.unlock(); }
[[maybe_unused]] const int fork_handlers = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

// Whole small pages: the last, partial 2 MiB of a block stays in small pages, so that it holds no
// more than the block needs.
constexpr std::size_t small_page = 4096;
std::size_t mapped_size(std::size_t bytes) { return (bytes + small_page - 1) / small_page * small_page; }

Block take_kept(std::size_t bytes) {
    std::lock_guard lock(kept_mutex);
    std::size_t best = kept_blocks;
    for (std::size_t i = 0; i < kept_blocks; ++i) {
        const Block& block = kept[i];
        if (block.address == nullptr || block.bytes < bytes || block.bytes / 2 > bytes) continue;
        if (best == kept_blocks || block.bytes < kept[best].bytes) best = i;
    }
    if (best == kept_blocks) return {};
    const Block found = kept[best];
    kept[best] = Block{};
    kept_total -= found.bytes;
    return found;
}

bool keep(Block block) {
    std::lock_guard lock(kept_mutex);
    if (kept_total + block.bytes > kept_bytes) return false;
    for (Block& slot : kept) {
        if (slot.address == nullptr) {
            slot = block;
            kept_total += block.bytes;
            return true;
        }
    }
    return false;
}

}  // namespace

void* allocate_flat(std::size_t bytes) {
    if (bytes < mapped_threshold) return ::operator new(bytes);
    const std::size_t size = mapped_size(bytes);
    if (Block reused = take_kept(size); reused.address != nullptr) {
        // The block's own size is not known to the caller; the tail beyond `size` goes back.
        if (reused.bytes > size) munmap(static_cast<char*>(reused.address) + size, reused.bytes - size);
        return reused.address;
    }
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the block stays in small pages.
    if (size >= huge_page) (void)madvise(block, size - size % huge_page, MADV_HUGEPAGE);
    return block;
}

void release_flat(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < mapped_threshold) {
        ::operator delete(block);
        return;
    }
    const std::size_t size = mapped_size(bytes);
    if (!keep(Block{block, size})) munmap(block, size);
}

void release_kept_flat() noexcept {
    for (;;) {
        Block block;
        {
            std::lock_guard lock(kept_mutex);
            for (Block& slot : kept) {
                if (slot.address != nullptr) {
                    block = slot;
                    slot = Block{};
                    kept_total -= block.bytes;
                    break;
                }
            }
        }
        if (block.address == nullptr) return;
        munmap(block.address, block.bytes);
    }
}

}  // namespace kvx
