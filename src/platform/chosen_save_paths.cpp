#include "platform/chosen_save_paths.h"

namespace quorvane::platform {

std::filesystem::path ChosenSavePaths::normal(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

void ChosenSavePaths::record(const std::filesystem::path& path) {
  if (path.empty()) return;
  auto p = normal(path);
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(p));
}

bool ChosenSavePaths::contains(const std::filesystem::path& path) const {
  if (path.empty()) return false;
  auto p = normal(path);
  std::lock_guard lock(mutex_);
  return paths_.contains(p);
}

}  // namespace quorvane::platform
