#pragma once
// The files the user picked in the native save dialog during this run. Commands that write
// files consult it, so a page can only write where the user chose.
//
// Thread-safe: the bridge records on the main thread, commands check from task threads.

#include <filesystem>
#include <mutex>
#include <set>

namespace quorvane::platform {

class ChosenSavePaths {
 public:
  // Records a path the save dialog answered (made absolute and lexically normal).
  void record(const std::filesystem::path& path);
  // True when `path`, made absolute and lexically normal, was recorded.
  bool contains(const std::filesystem::path& path) const;

 private:
  static std::filesystem::path normal(const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;  // guarded by mutex_
};

}  // namespace quorvane::platform
