// The AI assistant's commands: one request through the configured provider, the provider
// settings (three preferences and the key in the credential store), and the context caps.
#include <memory>

#include "ai/context.h"
#include "ai/mock.h"
#include "ai/openai_compatible.h"
#include "ai/types.h"
#include "commands/commands.h"
#include "core/log.h"
#include "metadata/store.h"

namespace quorvane::commands {
namespace {

constexpr std::string_view kOpenAiCompatible = "openai_compatible";

// The credential-store account of the API key; the same one is read when building a provider and
// when reporting or saving the settings.
std::string api_key_account() {
  return secrets::ai_api_key_account(kOpenAiCompatible);
}

// Every refused base URL reaches the caller as InvalidInput, carrying the problem text.
AppError base_url_refused(const std::string& problem) {
  return AppError(ErrorCode::InvalidInput, problem);
}

// The secrets of the connection a request is about, so that none of them leaves in the prompt
// or comes back in an error, even where the user pasted one into the query.
std::expected<std::vector<std::string>, AppError> connection_secrets(
    const CommandContext& ctx, const std::optional<metadata::ConnectionProfile>& profile) {
  std::vector<std::string> found;
  if (!profile) return found;
  // The connection password and SSH passphrase accounts are always read; the saved SSH host's
  // secret is added only when the tunnel names a saved host.
  std::vector<std::string> accounts = {secrets::connection_password_account(profile->id),
                                       secrets::connection_ssh_passphrase_account(profile->id)};
  if (profile->ssh_tunnel && profile->ssh_tunnel->saved_host_id) {
    accounts.push_back(secrets::ssh_host_secret_account(*profile->ssh_tunnel->saved_host_id));
  }
  for (const auto& account : accounts) {
    auto secret = ctx.secrets->get_secret(account);
    // Any credential-store error fails the whole lookup, so a request never goes out with a
    // partial secret list.
    if (!secret) return std::unexpected(AppError::from(secret.error()));
    // Absent accounts and empty texts are skipped.
    if (auto& text = *secret; text && !text->empty()) found.push_back(std::move(*text));
  }
  return found;
}

// A fresh provider from the stored settings: only the exact text "openai_compatible" selects
// the remote one.
std::expected<std::unique_ptr<ai::AiProvider>, AppError> stored_provider(
    const CommandContext& ctx, const std::optional<metadata::ConnectionProfile>& profile) {
  namespace prefs = metadata::prefs;
  const auto& store = ctx.state->store();
  auto provider = store.get_preference(prefs::kAiProvider);
  if (!provider) return std::unexpected(provider.error());
  // The stored value, absent or not, goes through ai_provider_or_default. Any result other than
  // openai_compatible gives the mock provider without reading the URL, model, key or connection
  // secrets.
  if (prefs::ai_provider_or_default(*provider) != kOpenAiCompatible) {
    return std::make_unique<ai::MockAiProvider>();
  }
  auto base_url = store.get_preference(prefs::kAiBaseUrl);
  if (!base_url) return std::unexpected(base_url.error());
  auto model = store.get_preference(prefs::kAiModel);
  if (!model) return std::unexpected(model.error());
  // Stored before such URLs were refused: not used until saved again without the secret.
  if (auto problem = ai::base_url_problem(base_url->value_or(""))) {
    return std::unexpected(base_url_refused(*problem));
  }
  auto key = ctx.secrets->get_secret(api_key_account());
  if (!key) return std::unexpected(AppError::from(key.error()));
  auto known = connection_secrets(ctx, profile);
  if (!known) return std::unexpected(known.error());
  // The connection's secrets travel with the provider so they stay out of what it sends and
  // returns; an absent URL, model or key becomes an empty text.
  return std::make_unique<ai::OpenAiCompatibleProvider>(base_url->value_or(""), model->value_or(""),
                                                        key->value_or(""), std::move(*known));
}

std::expected<ai::AiResponse, AppError> ai_complete(const CommandContext& ctx,
                                                    const ai::AiRequest& request) {
  // Only the task variant name and the connection id are logged.
  auto logger = log::get("commands.ai");
  logger->debug("ai_complete task={} connection={}", ai::task_variant_name(request.task),
                request.connection_id ? *request.connection_id : std::string("<none>"));
  std::optional<metadata::ConnectionProfile> profile;
  if (request.connection_id) {
    auto stored = ctx.state->store().get_connection_profile(*request.connection_id);
    if (!stored) return std::unexpected(stored.error());
    auto& found = *stored;
    // A connection id with no stored profile is not an error: the request goes on with no profile
    // and no connection secrets. Only a stored profile with AI turned off refuses it.
    if (found && !found->ai_enabled) return std::unexpected(AppError::from(AiError::disabled()));
    profile = std::move(found);
  }
  auto provider = stored_provider(ctx, profile);
  if (!provider) return std::unexpected(provider.error());
  logger->debug("dispatching to AI provider '{}'", (*provider)->id());
  // No command cancels an AI request: the token only lets the provider's contract be whole.
  auto answer = (*provider)->complete(request, runtime::CancellationToken{});
  if (!answer) return std::unexpected(AppError::from(answer.error()));
  return std::move(*answer);
}

// Reads the same three preferences as stored_provider, but masks the base URL for display instead
// of refusing it.
std::expected<ai::AiSettings, AppError> get_ai_settings(const CommandContext& ctx) {
  namespace prefs = metadata::prefs;
  const auto& store = ctx.state->store();
  ai::AiSettings s;
  auto provider = store.get_preference(prefs::kAiProvider);
  if (!provider) return std::unexpected(provider.error());
  s.provider = prefs::ai_provider_or_default(*provider);
  auto base_url = store.get_preference(prefs::kAiBaseUrl);
  if (!base_url) return std::unexpected(base_url.error());
  // A URL saved before secrets in it were refused is shown with them masked.
  s.base_url = ai::masked_base_url(base_url->value_or(""));
  auto model = store.get_preference(prefs::kAiModel);
  if (!model) return std::unexpected(model.error());
  s.model = model->value_or("");
  auto key = ctx.secrets->get_secret(api_key_account());
  if (!key) return std::unexpected(AppError::from(key.error()));
  // Only the presence of a stored key is reported, an empty one included; the key text itself is
  // never returned.
  s.has_api_key = key->has_value();
  return s;
}

std::expected<void, AppError> save_ai_settings(const CommandContext& ctx,
                                               const ai::AiSettingsInput& s,
                                               const std::optional<std::string>& api_key) {
  namespace prefs = metadata::prefs;
  const auto& store = ctx.state->store();
  // The URL is checked before anything is written, so a refused one leaves every stored setting as
  // it was.
  if (auto problem = ai::base_url_problem(s.base_url)) {
    return std::unexpected(base_url_refused(*problem));
  }
  for (auto [key, value] :
       {std::pair{prefs::kAiProvider, &s.provider}, std::pair{prefs::kAiBaseUrl, &s.base_url},
        std::pair{prefs::kAiModel, &s.model}}) {
    // Writes go in the order provider, URL, model and stop at the first failure; the ones before
    // it stay written.
    if (auto r = store.set_preference(key, *value); !r) return std::unexpected(r.error());
  }
  // The key is applied last, so a credential-store failure here leaves the three new preferences
  // saved.
  if (auto r = secrets::apply_secret(*ctx.secrets, api_key_account(), api_key); !r) {
    return std::unexpected(AppError::from(r.error()));
  }
  return {};
}

}  // namespace

void register_ai_commands(CommandTable& table, const Context& ctx) {
  // The three commands that touch the store or the credential store are Async; the two Sync ones
  // compute only from their arguments or a constant.
  table.add("ai_complete", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("ai_complete", args);
    QV_ARG(request, a.required("request", ai::read_ai_request));
    return reply_result(ai_complete(*ctx, request));
  });

  table.add("get_ai_settings", RunMode::Async,
            [ctx](const Json&) { return reply_result(get_ai_settings(*ctx)); });

  table.add("save_ai_settings", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("save_ai_settings", args);
    QV_ARG(settings, a.required("settings", ai::read_ai_settings_input));
    QV_ARG(api_key, a.optional("apiKey", json::read_string));
    return reply_result(save_ai_settings(*ctx, settings, api_key));
  });

  table.add("ai_context_limits", RunMode::Sync,
            [](const Json&) { return reply_value(ai::kContextLimits); });

  // The estimate is computed from the passed context alone and returned as an unsigned integer.
  table.add("ai_estimate_context_size", RunMode::Sync, [](const Json& args) {
    ArgReader a("ai_estimate_context_size", args);
    QV_ARG(context, a.required("context", ai::read_ai_context));
    return reply_written(true, [&](json::JsonOut& out) {
      out.unsigned_integer(ai::estimate_context_size(context));
    });
  });
}

}  // namespace quorvane::commands
