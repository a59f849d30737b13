// The application's dispatcher over a store of its own, for benchmarks that time whole commands:
// the store, runtime, secrets and connector factory the window wires, with a blocking call.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string_view>

#include "commands/build_connector.h"
#include "commands/commands.h"
#include "metadata/store.h"
#include "secrets/secrets.h"
#include "text/uuid.h"

namespace quorvane::bench {

class BenchDispatcher {
 public:
  // The store lives in `dir`, which the caller removes after this is gone.
  explicit BenchDispatcher(const std::filesystem::path& dir) : rt_(runtime::RuntimeOptions{4}) {
    auto store = metadata::MetadataStore::connect(dir / "metadata.sqlite3");
    if (!store) std::abort();
    auto ctx = std::make_shared<commands::CommandContext>();
    ctx->state = std::make_shared<AppState>(
        std::move(*store),
        [this](std::shared_ptr<const void> v) { rt_.blocking().post([v = std::move(v)] {}); });
    ctx->runtime = &rt_;
    ctx->now = [] { return metadata::Timestamp::now(); };
    ctx->new_id = [] { return new_uuid_v4(); };
    ctx->secrets = std::make_shared<secrets::MemorySecretStore>();
    ctx->build_connector = [this](const metadata::ConnectionProfile& p,
                                  const std::optional<std::string>& pw,
                                  const std::optional<std::string>& ssh) {
      return commands::build_connector(p, pw, ssh, rt_.blocking_context());
    };
    dispatcher_ = commands::make_dispatcher(ctx);
  }

  commands::CommandReply call(std::string_view name, const Json& args) {
    std::promise<commands::CommandReply> done;
    dispatcher_->dispatch(name, args,
                          [&done](commands::CommandReply r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

 private:
  runtime::Runtime rt_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace quorvane::bench
