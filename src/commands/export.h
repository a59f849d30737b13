#pragma once
// write_text_file: writes a text the user interface exported (CSV or JSON of a result) to the
// path the user chose in the native save dialog.
//
// The page that asks for the write also shows server data, so the path it sends is not
// trusted: only a path the export-path policy accepts (the window layer records the paths its
// save dialogs returned) is written; anything else is refused with invalid_input.
//
// The text goes to a new file in the target's directory, which is flushed and then renamed
// over the target: a failed write leaves the user's earlier file as it was. A new file gets
// the usual mode (0666 less the umask); a replaced file keeps its mode.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace quorvane::commands {

using ExportPathPolicy = std::function<bool(std::string_view path)>;

// Blocking; call from a thread of the blocking pool. Errors: internal
// "could not write '{path}': {system description} (os error {n})".
std::expected<void, AppError> write_text_file_now(const std::string& path,
                                                  std::string_view contents);

}  // namespace quorvane::commands
