#include "platform/app_wiring.h"

#include "json/json.h"

namespace quorvane::platform {

namespace {

// Answers what the application can answer before the command layer is linked in: its version.
class VersionOnlyDispatcher final : public commands::Dispatcher {
 public:
  void dispatch(std::string_view name, const Json&, commands::ReplyFn reply) override {
    if (name == "app_version") return reply({true, Json(QUORVANE_VERSION).dump()});
    reply({false, Json("Command " + std::string(name) + " not found").dump()});
  }
};

}  // namespace

std::expected<AppWiring, std::string> wire_application(const std::filesystem::path& data_dir,
                                                       SecretBackend, ChosenSavePaths&) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("could not create app data directory: " + ec.message());
  return AppWiring{std::make_shared<VersionOnlyDispatcher>()};
}

}  // namespace quorvane::platform
