#pragma once
// The files the user picked in the native save dialog during this run. Commands that write
// files consult it, so a page can only write where the user chose.
//
// Thread-safe: the bridge records on the main thread, commands check from task threads.

#include <filesystem>
#include <optional>
#include <set>

#include "core/mutex.h"

namespace quorvane::platform {

class ChosenSavePaths {
 public:
  // Records a path the save dialog answered, resolved.
  void record(const std::filesystem::path& path);
  // True when `path`, resolved, was recorded. Resolved means the real directory (symbolic
  // links followed) plus the file name, so "D/link/../x.csv" is the file beside the link's
  // target, not "D/x.csv"; a path whose file name is "." or ".." is never contained.
  bool contains(const std::filesystem::path& path) const;

 private:
  static std::optional<std::filesystem::path> resolved(const std::filesystem::path& path);

  mutable core::Mutex mutex_;
  std::set<std::filesystem::path> paths_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvane::platform
