#pragma once
// Filling megabytes of fresh memory costs one page fault per 4 KiB page (each costly, more so
// in a VM); asking for huge pages makes it a few dozen.

#include <cstddef>

namespace quorvane {

// Advises huge pages for the whole pages inside [from, from + n); nothing below a few MiB.
void advise_huge_pages(void* from, size_t n);

}  // namespace quorvane
