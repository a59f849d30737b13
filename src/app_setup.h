#pragma once
// The set-up step: everything the back end needs before the first command is answered. It
// resolves the per-user data directory, opens the metadata store there (blocking until it is
// open), builds the one AppState and the dispatcher over the command table, with the real
// seams: the runtime, the system clock, random UUIDs, connector construction, and the
// credential store and export-path policy the caller brings.
//
// Called once, on the main thread, before any command is dispatched. Its failures are fatal
// for the application: the caller writes the text and ends the process.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/context.h"
#include "commands/dispatcher.h"
#include "runtime/runtime.h"
#include "secrets.h"

namespace quorvane {

// $XDG_DATA_HOME/dev.quorvane.app, else $HOME/.local/share/dev.quorvane.app, else the home
// directory of the user's account record. Fails (with the reason) when no absolute base is
// known. Creates nothing.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

inline constexpr const char* kMetadataFileName = "metadata.sqlite3";

struct SetUpOptions {
  std::filesystem::path data_dir;  // usually resolve_app_data_dir()
  std::shared_ptr<secrets::SecretStore> secrets;
  commands::ExportPathPolicy export_path_allowed;
  // Null: a runtime of the application's own.
  std::shared_ptr<runtime::Runtime> runtime;
};

// What the set-up step built; keep it until the process ends.
struct AppCore {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<const commands::CommandContext> context;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

// Opens data_dir/metadata.sqlite3 (creating what is missing) and builds the core. Fails with
// "failed to open local metadata database: {error}".
std::expected<AppCore, std::string> set_up(SetUpOptions options);

// resolve_app_data_dir() then set_up(); fails with "app data directory should be resolvable:
// {error}" or set_up()'s text.
std::expected<AppCore, std::string> set_up_default(std::shared_ptr<secrets::SecretStore> secrets,
                                                   commands::ExportPathPolicy export_path_allowed);

}  // namespace quorvane
