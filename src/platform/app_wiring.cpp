/*
 * Finds the per-user data directory, opens the metadata store under it and assembles runtime,
 * state and command context into a dispatcher; close_store later checkpoints that store within a
 * time bound. wire_application keeps a second store handle for close_store. The returned
 * dispatcher is an aliasing pointer that owns the whole AppCore, so holding it keeps runtime and
 * state alive. The context's export check reads the caller's ChosenSavePaths through a reference.
 */
#include "platform/app_wiring.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/app_state.h"
#include "commands/build_connector.h"
#include "commands/commands.h"
#include "commands/context.h"
#include "core/log.h"
#include "metadata/store.h"
#include "runtime/runtime.h"
#include "secrets/secret_service.h"
#include "secrets/secrets.h"
#include "text/uuid.h"

namespace quorvane::platform {

namespace {

// Unset, empty and relative values all count as absent, so a relative XDG_DATA_HOME falls through
// to HOME instead of resolving against the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Everything the dispatcher needs, kept alive by it.
struct AppCore {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<const commands::CommandContext> context;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    const std::string& identifier) {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / identifier;
  std::optional<std::filesystem::path> home = absolute_env("HOME");
  if (!home) {
    // Consulted only when HOME is unusable; a null or empty pw_dir leaves home unset and the call
    // fails below.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      home = std::filesystem::path(pw->pw_dir);
    }
  }
  if (!home || !home->is_absolute())
    return std::unexpected(
        "app data directory should be resolvable: the home directory is not known");
  return *home / ".local" / "share" / identifier;
}

std::expected<AppWiring, std::string> wire_application(const std::filesystem::path& data_dir,
                                                       SecretBackend secrets,
                                                       ChosenSavePaths& save_paths,
                                                       json::AnswerBuffer::Kind answers) {
  constexpr const char* kStoreFailure = "failed to open local metadata database: ";
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) {
    // create_directories returns false without an error when the directory appeared meanwhile, so
    // only a set ec is failure; the chmod runs only for a directory found missing, and its result
    // is not checked.
    if (!std::filesystem::create_directories(data_dir, ec) && ec)
      return std::unexpected(kStoreFailure + data_dir.string() + ": " + ec.message());
    // Profiles and history stay the user's own.
    ::chmod(data_dir.c_str(), 0700);
  }
  auto store = metadata::MetadataStore::connect(data_dir / kMetadataFileName);
  if (!store) return std::unexpected(kStoreFailure + store.error().message());
  // Copied before *store is moved into AppState, so close_store holds a handle of its own.
  auto kept = std::make_shared<const metadata::MetadataStore>(*store);

  auto core = std::make_shared<AppCore>();
  core->runtime = std::make_shared<runtime::Runtime>();
  runtime::Runtime* rt = core->runtime.get();
  // Each value handed to this callback is moved into an empty job posted to the blocking pool, so
  // its reference is dropped with that job on the pool's side rather than by the caller.
  auto state = std::make_shared<AppState>(std::move(*store), [rt](std::shared_ptr<const void> v) {
    rt->blocking().post([v = std::move(v)] {});
  });
  auto ctx = std::make_shared<commands::CommandContext>();
  ctx->state = std::move(state);
  ctx->runtime = rt;
  ctx->now = [] { return metadata::Timestamp::now(); };
  ctx->new_id = [] { return new_uuid_v4(); };
  if (secrets == SecretBackend::System)
    ctx->secrets = std::make_shared<secrets::SecretServiceStore>();
  else
    ctx->secrets = std::make_shared<secrets::MemorySecretStore>();
  ctx->build_connector = [rt](const metadata::ConnectionProfile& profile,
                              const std::optional<std::string>& password,
                              const std::optional<std::string>& ssh_secret) {
    return commands::build_connector(profile, password, ssh_secret, rt->blocking_context());
  };
  // Captures save_paths by reference, which is why it must outlive the returned wiring.
  ctx->export_path_allowed = [&save_paths](std::string_view path) {
    return save_paths.contains(std::filesystem::path(path));
  };
  ctx->new_answer = [answers] { return std::make_shared<json::AnswerBuffer>(answers); };
  core->context = ctx;
  core->dispatcher = commands::make_dispatcher(core->context);
  log::get("platform.setup")->debug("the metadata store is open and the commands are wired");
  // The dispatcher keeps the whole core (runtime, state) alive with it.
  std::shared_ptr<commands::Dispatcher> dispatcher(core, core->dispatcher.get());
  return AppWiring{std::move(dispatcher), std::move(kept)};
}

void close_store(const AppWiring& wiring, std::chrono::milliseconds bound) {
  if (!wiring.store) return;
  auto logger = log::get("platform.setup");
  // On a thread of its own, so that a store that does not answer holds up nothing; the process
  // may end while it still runs.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto outcome = done->get_future();
  // The thread shares ownership of the store and the promise, so both stay valid when this
  // function returns before the checkpoint ends.
  std::thread([store = wiring.store, done, bound] {
    auto r = store->checkpoint(bound);
    done->set_value(r ? std::nullopt : std::optional<std::string>(r.error().message()));
  }).detach();
  // On timeout nothing is joined; get() runs only once the value is ready, so it never blocks.
  if (outcome.wait_for(bound) != std::future_status::ready) {
    logger->warn("the metadata store was not written whole within {} ms; its log is kept",
                 bound.count());
  } else if (auto failed = outcome.get()) {
    logger->warn("the metadata store was not written whole: {}", *failed);
  } else {
    logger->debug("the metadata store is written whole");
  }
}

}  // namespace quorvane::platform
