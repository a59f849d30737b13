#pragma once
// The set-up step and the one place where the application's real seams are chosen: the
// metadata store under the data directory, the credential store, the runtime, random UUIDs,
// connector construction and the export-path policy, behind the command dispatcher. Shared by
// the window and the test host.
//
// Called once, on the main thread, before any command is dispatched. Its failures are fatal
// for the application: the caller writes the text and ends the process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "json/answer_buffer.h"
#include "metadata/store.h"
#include "platform/chosen_save_paths.h"

namespace quorvane::platform {

inline constexpr const char* kAppIdentifier = "dev.quorvane.app";
inline constexpr const char* kMetadataFileName = "metadata.sqlite3";

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>, else the same under the
// home directory of the user's account record (relative bases are ignored). Fails with
// "app data directory should be resolvable: {reason}" when no absolute base is known. Creates
// nothing: wire_application does.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    const std::string& identifier = kAppIdentifier);

enum class SecretBackend { System, InMemory };

struct AppWiring {
  // Answers every command; keeps the runtime and the state alive while this value lives.
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // The store the commands use (a copy sharing its connections), for close_store.
  std::shared_ptr<const metadata::MetadataStore> store;
};

// How long the end of the process waits for the store to be written whole.
inline constexpr std::chrono::milliseconds kStoreCloseBound{2000};

// Creates data_dir (owner-only) when missing, opens or creates data_dir/metadata.sqlite3 and
// builds the dispatcher over it; blocks until the store is open. Fails with "failed to open
// local metadata database: {error}", also when the directory cannot be created. `save_paths`
// must outlive the result: the export command writes only where the user chose. Statement
// runs write their answers into memory of kind `answers` as their rows arrive: Shared where
// another process reads them (the window's page).
std::expected<AppWiring, std::string> wire_application(
    const std::filesystem::path& data_dir, SecretBackend secrets, ChosenSavePaths& save_paths,
    json::AnswerBuffer::Kind answers = json::AnswerBuffer::Kind::Private);

// For every end of the process the application decides (its window closed, SIGTERM, SIGINT):
// moves the store's write-ahead log into its file (MetadataStore::checkpoint), so that the file
// alone holds every profile. Waits at most `bound`: work still running or a stalled disk is not
// waited for, and what is not moved stays in the log, read back at the next start. Outcomes
// other than success are logged. Call it once, from the thread that ends the process.
void close_store(const AppWiring& wiring, std::chrono::milliseconds bound = kStoreCloseBound);

}  // namespace quorvane::platform
