#pragma once
#include <filesystem>

namespace quorvane::discovery::testing {

// Descriptors this process holds open right now.
inline int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace quorvane::discovery::testing
