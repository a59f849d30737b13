/*
 * Binds AppSettings to JSON and to the metadata store's preferences, and registers the commands
 * that read and write them. One static member table drives writing, the wire-type description and
 * reading, so the three keys stay in step. Loading and saving go through the store one preference
 * at a time and stop at the first store error. The commands capture the shared Context and reach
 * the store through its state.
 */
#include "commands/settings.h"

#include "commands/commands.h"
#include "commands/statement_ranges.h"
#include "json/json_fields.h"

#include "metadata/store.h"

namespace quorvane::commands {

// Built once on the first call as a function-local static, then shared by write_json, wire_types
// and read_app_settings, so a key renamed here changes all three together.
const std::array<json::Member<AppSettings>, 3>& app_settings_members() {
  static const std::array<json::Member<AppSettings>, 3> t = {
      json::member("theme", &AppSettings::theme, json::read_string),
      json::member("defaultRowLimit", &AppSettings::default_row_limit, json::read_u32),
      json::member("queryTimeoutMs", &AppSettings::query_timeout_ms, json::read_u64),
  };
  return t;
}

void write_json(json::JsonOut& out, const AppSettings& s) {
  json::write_object<AppSettings>(out, app_settings_members(), s);
}

std::vector<json::WireType> wire_types() {
  return {json::wire_type<AppSettings>("AppSettings", app_settings_members()),
          json::wire_type<StatementRange>("StatementRange", statement_range_members())};
}

json::ReadResult<AppSettings> read_app_settings(const Json& v) {
  AppSettings s;
  // Reads into the defaults-initialised s; any problem is held and handed to finish together with
  // the value rather than returned early.
  auto problem =
      json::read_members<AppSettings>(v, "struct AppSettings", app_settings_members(), s);
  return json::finish(std::move(s), std::move(problem));
}

std::expected<AppSettings, AppError> load_app_settings(const metadata::MetadataStore& store) {
  namespace prefs = metadata::prefs;
  AppSettings s;
  // Each preference is read in turn. A store error returns at once; the stored text is passed to
  // its *_or_default helper, which gives the value to use.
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
  // Numbers are stored as decimal text, e.g. a row limit of 500 becomes "500". A failure here or
  // below leaves the preferences written before it in place.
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
  // Sync and captures nothing: the version string is fixed in the code.
  table.add("app_version", RunMode::Sync, [](const Json&) { return reply_string("0.1.0"); });

  table.add("get_app_settings", RunMode::Async,
            [ctx](const Json&) { return reply_result(load_app_settings(ctx->state->store())); });

  table.add("save_app_settings", RunMode::Async, [ctx](const Json& args) {
    ArgReader a("save_app_settings", args);
    // The settings argument is parsed by read_app_settings, so it goes through the same member
    // table as the written form.
    QV_ARG(settings, a.required("settings", read_app_settings));
    return reply_result(save_app_settings(ctx->state->store(), settings));
  });
}

}  // namespace quorvane::commands
