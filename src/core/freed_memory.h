#pragma once
// glibc keeps the memory a large answer freed inside its heap, so a process that answered once
// with hundreds of megabytes would hold them for good. Giving it back at once would make the
// next large answer fault every page in again (costly, more so in a VM): it goes back once the
// process has had no large answer for a moment. Linking this makes every thread allocate from
// one heap, the one whose free memory can all be given back.

namespace quorvane {

// Called when a large answer has been built. When no further call follows within about a
// second, the memory the process has freed by then goes back to the system. Returns at once;
// any thread.
void release_freed_memory_soon();

}  // namespace quorvane
