#include "platform/app_wiring.h"

#include "app_setup.h"
#include "platform/secret_service.h"
#include "secrets.h"

namespace quorvane::platform {

std::expected<AppWiring, std::string> wire_application(const std::filesystem::path& data_dir,
                                                       SecretBackend secrets,
                                                       ChosenSavePaths& save_paths) {
  std::shared_ptr<secrets::SecretStore> store;
  if (secrets == SecretBackend::System)
    store = std::make_shared<SecretServiceStore>();
  else
    store = std::make_shared<secrets::MemorySecretStore>();
  SetUpOptions options;
  options.data_dir = data_dir;
  options.secrets = std::move(store);
  options.export_path_allowed = [&save_paths](std::string_view path) {
    return save_paths.contains(std::filesystem::path(path));
  };
  auto core = set_up(std::move(options));
  if (!core) return std::unexpected(core.error());
  auto shared_core = std::make_shared<AppCore>(std::move(*core));
  // The dispatcher keeps the whole core (runtime, state) alive with it.
  std::shared_ptr<commands::Dispatcher> dispatcher(shared_core, shared_core->dispatcher.get());
  return AppWiring{std::move(dispatcher)};
}

}  // namespace quorvane::platform
