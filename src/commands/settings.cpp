#include "commands/settings.h"

#include "commands/commands.h"

#include "metadata/store.h"

namespace quorvane::commands {

void write_json(json::JsonOut& out, const AppSettings& s) {
  out.begin_object();
  out.key("theme");
  out.string(s.theme);
  out.key("defaultRowLimit");
  out.unsigned_integer(s.default_row_limit);
  out.key("queryTimeoutMs");
  out.unsigned_integer(s.query_timeout_ms);
  out.end_object();
}

json::ReadResult<AppSettings> read_app_settings(const Json& v) {
  AppSettings s;
  if (v.is_array()) {
    if (v.size() != 3) {
      return std::unexpected(json::invalid_length(v.size(), "struct AppSettings with 3 elements"));
    }
    auto theme = json::read_string(v[0]);
    if (!theme) return std::unexpected(theme.error());
    auto limit = json::read_u32(v[1]);
    if (!limit) return std::unexpected(limit.error());
    auto timeout = json::read_u64(v[2]);
    if (!timeout) return std::unexpected(timeout.error());
    return AppSettings{std::move(*theme), *limit, *timeout};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct AppSettings"));
  const Json* theme = nullptr;
  const Json* limit = nullptr;
  const Json* timeout = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json** slot = it.key() == "theme"             ? &theme
                        : it.key() == "defaultRowLimit" ? &limit
                        : it.key() == "queryTimeoutMs"  ? &timeout
                                                        : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::unexpected(json::duplicate_field(it.key()));
    *slot = &it.value();
  }
  if (!theme) return std::unexpected(json::missing_field("theme"));
  auto theme_text = json::read_string(*theme);
  if (!theme_text) return std::unexpected(theme_text.error());
  if (!limit) return std::unexpected(json::missing_field("defaultRowLimit"));
  auto limit_value = json::read_u32(*limit);
  if (!limit_value) return std::unexpected(limit_value.error());
  if (!timeout) return std::unexpected(json::missing_field("queryTimeoutMs"));
  auto timeout_value = json::read_u64(*timeout);
  if (!timeout_value) return std::unexpected(timeout_value.error());
  return AppSettings{std::move(*theme_text), *limit_value, *timeout_value};
}

std::expected<AppSettings, AppError> load_app_settings(const metadata::MetadataStore& store) {
  namespace prefs = metadata::prefs;
  AppSettings s;
  auto theme = store.get_preference(prefs::kTheme);
  if (!theme) return std::unexpected(theme.error());
  s.theme = prefs::theme_or_default(*theme);
  auto limit = store.get_preference(prefs::kDefaultRowLimit);
  if (!limit) return std::unexpected(limit.error());
  s.default_row_limit = prefs::row_limit_or_default(*limit);
  auto timeout = store.get_preference(prefs::kTimeoutMs);
  if (!timeout) return std::unexpected(timeout.error());
  s.query_timeout_ms = prefs::timeout_ms_or_default(*timeout);
  return s;
}

std::expected<void, AppError> save_app_settings(const metadata::MetadataStore& store,
                                                const AppSettings& s) {
  if (auto r = store.set_preference(metadata::prefs::kTheme, s.theme); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = store.set_preference(metadata::prefs::kDefaultRowLimit,
                                    std::to_string(s.default_row_limit));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r =
          store.set_preference(metadata::prefs::kTimeoutMs, std::to_string(s.query_timeout_ms));
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

void register_settings_commands(CommandTable& table, const Context& ctx) {
  table.add("get_app_settings", RunMode::Async,
            [ctx](const Json&) { return reply_result(load_app_settings(ctx->state->store())); });

  table.add("save_app_settings", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("save_app_settings", args);
    QV_ARG(settings, a.required("settings", read_app_settings));
    return reply_result(save_app_settings(ctx->state->store(), settings));
  });
}

}  // namespace quorvane::commands
