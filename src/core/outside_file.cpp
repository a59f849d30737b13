/*
 * Reads files that another program or a user named, refusing anything but a regular file, with a
 * FileRefusal whose text is built by refusal() and names the path. check_path_text checks the
 * bytes of the path, check_regular_file adds a stat of the name, and read_outside_file runs that
 * check and then checks again on the opened descriptor before it reads. The size check happens
 * twice: first against the stat size, then while reading, because the file can grow after fstat.
 */
#include "core/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::core {

namespace {

FileRefusal refusal(FileRefusal::Kind kind, std::string_view path, std::string_view why) {
  return {kind, fmt::format("'{}' {}", path, why)};
}

// Picks the largest unit that divides evenly. For example 1048576 gives "1 MiB", 2048 gives "2
// KiB", and 1536 gives "1536 bytes" because 1536 % 1024 is 512.
std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::expected<void, FileRefusal> check_mode(std::string_view path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode))
    return std::unexpected(refusal(FileRefusal::Kind::NotRegular, path, "is a directory"));
  return std::unexpected(refusal(FileRefusal::Kind::NotRegular, path, "is not a regular file"));
}

// ENOTDIR comes back when a middle component of the path is not a directory, so it is reported as
// Missing as well.
FileRefusal from_errno(std::string_view path, int err) {
  if (err == ENOENT || err == ENOTDIR)
    return refusal(FileRefusal::Kind::Missing, path, "does not exist");
  return refusal(FileRefusal::Kind::Io, path,
                 fmt::format("cannot be read: {}", std::strerror(err)));
}

}  // namespace

std::expected<void, FileRefusal> check_path_text(std::string_view path) {
  if (path.empty())
    return std::unexpected(FileRefusal{FileRefusal::Kind::InvalidPath, "the path is empty"});
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(
        FileRefusal{FileRefusal::Kind::InvalidPath, "the path contains a NUL character"});
  return {};
}

std::expected<void, FileRefusal> check_regular_file(std::string_view path) {
  if (auto ok = check_path_text(path); !ok) return ok;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(from_errno(path, errno));
  return check_mode(path, st);
}

std::expected<std::string, FileRefusal> read_outside_file(std::string_view path, size_t max_bytes) {
  if (auto ok = check_regular_file(path); !ok) return std::unexpected(ok.error());
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(from_errno(path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(from_errno(path, errno));
  if (auto ok = check_mode(path, st); !ok) return std::unexpected(ok.error());
  auto too_large = [&] {
    return refusal(FileRefusal::Kind::TooLarge, path,
                   fmt::format("is larger than {}", size_text(max_bytes)));
  };
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return std::unexpected(too_large());
  std::string out;
  // The buffer is one byte larger than the stat size, so the file's end shows up as a read
  // returning 0 instead of a full buffer.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > max_bytes) return std::unexpected(too_large());
      // The buffer grows by doubling, capped at max_bytes + 1. With st_size 10 and a cap of 100, a
      // buffer of 11 that fills grows to 22, then 44, 88, and finally 101.
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(path, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // With a buffer of at most max_bytes + 1 bytes, one byte over the cap is enough to refuse the
    // file without reading the rest of it.
    if (filled > max_bytes) return std::unexpected(too_large());
  }
  out.resize(filled);
  return out;
}

}  // namespace quorvane::core
