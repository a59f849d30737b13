/*
 * Works out the per-user data directory and builds the process's single command core. set_up opens
 * the metadata store in a given directory and wraps it in the shared AppState, whose release hook
 * hands dropped values to the runtime's blocking pool. It then fills a CommandContext with the
 * clock, id, secret, connector and export-policy seams and builds the dispatcher over it.
 */
#include "app_setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "commands/build_connector.h"
#include "commands/commands.h"
#include "metadata/store.h"
#include "state.h"
#include "text/uuid.h"

namespace quorvane {

namespace {
constexpr const char* kAppIdentifier = "dev.quorvane.app";

// An unset, empty or relative value counts as absent, so a relative XDG_DATA_HOME falls through to
// the next base.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kAppIdentifier;
  std::optional<std::filesystem::path> home = absolute_env("HOME");
  if (!home) {
    // The account record is asked only when HOME is missing, empty or relative; an empty home
    // field there is ignored.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      home = std::filesystem::path(pw->pw_dir);
    }
  }
  if (!home || !home->is_absolute()) return std::unexpected("the home directory is not known");
  return *home / ".local" / "share" / kAppIdentifier;
}

std::expected<AppCore, std::string> set_up(SetUpOptions options) {
  auto store = metadata::MetadataStore::connect(options.data_dir / kMetadataFileName);
  if (!store) {
    return std::unexpected("failed to open local metadata database: " + store.error().message());
  }
  AppCore core;
  core.runtime = options.runtime ? options.runtime : std::make_shared<runtime::Runtime>();
  runtime::Runtime* rt = core.runtime.get();
  // The release hook posts an empty task that owns the value, so the last reference is dropped on
  // the blocking pool instead of under a map lock.
  auto state = std::make_shared<AppState>(std::move(*store), [rt](std::shared_ptr<const void> v) {
    rt->blocking().post([v = std::move(v)] {});
  });
  auto ctx = std::make_shared<commands::CommandContext>();
  ctx->state = std::move(state);
  ctx->runtime = rt;
  ctx->now = [] { return metadata::Timestamp::now(); };
  ctx->new_id = [] { return new_uuid_v4(); };
  ctx->secrets = std::move(options.secrets);
  ctx->build_connector = [rt](const metadata::ConnectionProfile& profile,
                              const std::optional<std::string>& password,
                              const std::optional<std::string>& ssh_secret) {
    // Each built connector does its blocking work on the same runtime's blocking context.
    return commands::build_connector(profile, password, ssh_secret, rt->blocking_context());
  };
  ctx->export_path_allowed = std::move(options.export_path_allowed);
  core.context = ctx;
  core.dispatcher = commands::make_dispatcher(core.context);
  return core;
}

std::expected<AppCore, std::string> set_up_default(std::shared_ptr<secrets::SecretStore> secrets,
                                                   commands::ExportPathPolicy export_path_allowed) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected("app data directory should be resolvable: " + dir.error());
  return set_up({*dir, std::move(secrets), std::move(export_path_allowed), nullptr});
}

}  // namespace quorvane
