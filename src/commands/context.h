#pragma once
// What every command body works with: the application state and the seams the application
// wires once at start-up (tests wire their own): the runtime, the wall clock, the id
// generator, the credential store, connector construction, the export-path policy and where
// answers are written.
//
// Built once, then only read: share it by const reference or shared_ptr from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.h"
#include "commands/export.h"
#include "core/app_error.h"
#include "json/answer_buffer.h"
#include "metadata/models.h"
#include "runtime/runtime.h"
#include "secrets/secrets.h"

namespace quorvane::commands {

// A connector just opened for a profile, and the tunnel it runs through (absent when direct).
struct BuiltConnector {
  SharedConnector connector;
  std::optional<StoredTunnel> tunnel;
};

// Opens the connector of a profile: (profile, database password, SSH secret). Blocking; runs
// on a task of the runtime.
using ConnectorFactory = std::function<std::expected<BuiltConnector, AppError>(
    const metadata::ConnectionProfile&, const std::optional<std::string>&,
    const std::optional<std::string>&)>;

struct CommandContext {
  std::shared_ptr<AppState> state;
  // Async commands run on its command pool; driver calls, file writes and connector releases
  // on its blocking pool. Outlives every command.
  runtime::Runtime* runtime = nullptr;
  std::function<metadata::Timestamp()> now;
  std::function<std::string()> new_id;
  std::shared_ptr<secrets::SecretStore> secrets;
  ConnectorFactory build_connector;
  ExportPathPolicy export_path_allowed;
  // Where a statement run's answer is written as its rows arrive, in the memory it is delivered
  // from (the window's page reads shared memory); unset, results are held whole and then written.
  std::function<std::shared_ptr<json::AnswerBuffer>()> new_answer;
};

}  // namespace quorvane::commands
