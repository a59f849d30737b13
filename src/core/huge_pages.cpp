/*
 * Asks the kernel for transparent huge pages over a buffer of at least 4 MiB.
 */
#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorvane {

void advise_huge_pages(void* from, size_t n) {
  constexpr uintptr_t kPage = 4096;
  if (n < (size_t{4} << 20)) return;
  const auto begin = reinterpret_cast<uintptr_t>(from);
  // Rounds the start up and the end down to 4 KiB boundaries, so only whole pages are advised.
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + n) & ~(kPage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the caller's address rounded to a page
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quorvane
