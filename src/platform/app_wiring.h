#pragma once
// The one place where the application's real seams are chosen: the metadata store under the
// data directory, the credential store, the runtime and the export-path policy, behind the
// command dispatcher. Shared by the window and the test host.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "platform/chosen_save_paths.h"

namespace quorvane::platform {

enum class SecretBackend { System, InMemory };

struct AppWiring {
  // Answers every command; valid while this value lives.
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

// Opens (or creates) data_dir/metadata.sqlite3 and builds the dispatcher over it; blocks until
// the store is open. Fails with "failed to open local metadata database: {error}". `save_paths`
// must outlive the result: the export command writes only where the user chose.
std::expected<AppWiring, std::string> wire_application(const std::filesystem::path& data_dir,
                                                       SecretBackend secrets,
                                                       ChosenSavePaths& save_paths);

}  // namespace quorvane::platform
