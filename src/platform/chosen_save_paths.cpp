#include "platform/chosen_save_paths.h"

namespace quorvane::platform {

std::optional<std::filesystem::path> ChosenSavePaths::resolved(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path parent = fs::absolute(path, ec).parent_path();
  if (ec) return std::nullopt;
  // The directory as the system resolves it (links followed, ".." taken after them); a part
  // that does not exist yet is appended as written.
  fs::path real_parent = fs::weakly_canonical(parent, ec);
  if (ec) return std::nullopt;
  return real_parent / name;
}

void ChosenSavePaths::record(const std::filesystem::path& path) {
  auto p = resolved(path);
  if (!p) return;
  core::MutexLock lock(mutex_);
  paths_.insert(std::move(*p));
}

bool ChosenSavePaths::contains(const std::filesystem::path& path) const {
  auto p = resolved(path);
  if (!p) return false;
  core::MutexLock lock(mutex_);
  return paths_.contains(*p);
}

}  // namespace quorvane::platform
