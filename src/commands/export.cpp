/*
 * Writes exported text by replacing the target atomically, and registers write_text_file, which
 * checks the path against the export-path policy, runs the writer on the blocking pool and waits
 * for it. The writer fills a uniquely named temporary beside the target, then fsyncs, closes and
 * renames it; TempFile removes the temporary on any early return.
 */
#include "commands/export.h"

#include "commands/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "text/uuid.h"

namespace quorvane::commands {

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

AppError write_failed(const std::string& path, const std::string& reason) {
  return AppError(ErrorCode::Internal, fmt::format("could not write '{}': {}", path, reason));
}

// Closes the descriptor and removes the temporary file unless the rename took it.
struct TempFile {
  int fd = -1;
  std::string path;
  // Set only after the rename succeeds, so the destructor leaves the renamed file alone.
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, AppError> write_text_file_now(const std::string& path,
                                                  std::string_view contents) {
  namespace fs = std::filesystem;
  // A symbolic link the user picked stays a link: the file it names is the one replaced.
  std::string target = path;
  std::error_code ec;
  // A symlink is resolved so that its file, not the link, is replaced; if resolution fails, the
  // link path stays the target.
  if (fs::is_symlink(fs::path(path), ec)) {
    auto resolved = fs::canonical(fs::path(path), ec);
    if (!ec) target = resolved.string();
  }
  struct stat existing {};
  // Whether the target exists decides if its mode is copied, and a directory is refused before any
  // temporary is made.
  const bool replaces = ::stat(target.c_str(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode))
    return std::unexpected(write_failed(path, os_error_text(EISDIR)));

  const fs::path target_path(target);
  const fs::path dir = target_path.has_parent_path() ? target_path.parent_path() : fs::path(".");
  TempFile tmp;
  // A fixed-length name: one derived from the target would fail for long but valid names.
  tmp.path = (dir / fmt::format(".quorvane-{}.tmp", new_uuid_v4())).string();
  // O_EXCL makes creation fail rather than reuse an existing file of the same name.
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (tmp.fd < 0) {
    const int err = errno;
    // Clearing the path keeps the destructor from unlinking a file this call did not create.
    tmp.path.clear();
    return std::unexpected(write_failed(path, os_error_text(err)));
  }
  if (replaces && ::fchmod(tmp.fd, existing.st_mode & 07777) != 0) {
    return std::unexpected(write_failed(path, os_error_text(errno)));
  }
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_failed(path, os_error_text(errno)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return std::unexpected(write_failed(path, os_error_text(errno)));
  // The descriptor is taken from tmp first, so a failing close is reported here and is not closed
  // again by the destructor.
  const int fd = std::exchange(tmp.fd, -1);
  if (::close(fd) != 0) return std::unexpected(write_failed(path, os_error_text(errno)));
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    return std::unexpected(write_failed(path, os_error_text(errno)));
  }
  tmp.committed = true;
  return {};
}

void register_export_commands(CommandTable& table, const Context& ctx) {
  table.add("write_text_file", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("write_text_file", args);
    QV_ARG(path, a.required("path", json::read_string));
    QV_ARG(contents, a.required("contents", json::read_string));
    // An unset policy refuses every path, just as a rejected path is refused.
    if (!ctx->export_path_allowed || !ctx->export_path_allowed(path)) {
      return reply_error(AppError(
          ErrorCode::InvalidInput,
          fmt::format("could not write '{}': choose the file in the save dialog first", path)));
    }
    auto job = ctx->runtime->spawn_blocking(
        [path, contents = std::move(contents)] { return write_text_file_now(path, contents); });
    std::expected<void, AppError> written;
    // An exception thrown out of the blocking task becomes an internal error answer instead of
    // escaping the command.
    try {
      written = job.get();
    } catch (...) {
      written = std::unexpected(AppError(
          ErrorCode::Internal, fmt::format("could not write '{}': background task failed", path)));
    }
    return reply_result(written);
  });
}

}  // namespace quorvane::commands
