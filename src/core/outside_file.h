#pragma once
// Reading files that come from outside the application (keys, known_hosts, database files,
// anything a user or another program named): only regular files, opened without blocking and
// read up to a cap, so a FIFO, a device or an endless file can neither hang a thread nor fill
// memory. Pure functions of the file system; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::core {

// Why a path cannot be read. `text` is a short lower-case sentence naming the path and the
// cause ("'/x' is not a regular file", "'/x' does not exist", "'/x' is larger than 1 MiB").
struct FileRefusal {
  enum class Kind { InvalidPath, Missing, NotRegular, TooLarge, Io };
  Kind kind;
  std::string text;
};

// Refuses an empty path and a path holding a NUL byte (it would be cut silently by the C
// library), with a FileRefusal of kind InvalidPath.
std::expected<void, FileRefusal> check_path_text(std::string_view path);

// The path (symbolic links followed) names an existing regular file. Does not open it, so it
// never blocks; for callers whose library opens the file itself (SQLite).
std::expected<void, FileRefusal> check_regular_file(std::string_view path);

// The whole content of a regular file of at most `max_bytes` bytes. Opens with O_NONBLOCK and
// checks the opened descriptor (not only the name) is a regular file, so a FIFO or device
// swapped in between is refused too; stops reading past the cap (a growing file is refused).
std::expected<std::string, FileRefusal> read_outside_file(std::string_view path, size_t max_bytes);

}  // namespace quorvane::core
