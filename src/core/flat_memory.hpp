// Memory for the flat arrays of jagged rows.
#pragma once

#include <cstddef>

namespace kvx {

/// Memory for large flat arrays: mapped directly and backed by huge pages where the system allows,
/// so that filling a fresh array of many megabytes takes a few hundred page faults instead of one
/// per 4 KiB, and kept for reuse (a bounded number) once released. Smaller blocks come from
/// operator new. Throws std::bad_alloc when refused.
void* allocate_flat(std::size_t bytes);
/// Gives back a block of allocate_flat, with the size it was asked for.
void release_flat(void* block, std::size_t bytes) noexcept;
/// Gives the large blocks kept for reuse back to the system.
void release_kept_flat() noexcept;

}  // namespace kvx
