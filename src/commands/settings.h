#pragma once
// The application's general settings: three text preferences of the metadata store, read and
// written as one AppSettings value. Only the user interface uses them (it applies the theme
// and sends the row limit and time-out with every statement run).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "json/json.h"
#include "json/json_fields.h"
#include "json/json_out.h"
#include "json/json_read.h"
#include "metadata/store.h"

namespace quorvane::commands {

// Its defaults are the store's (metadata::prefs), so a fresh install and an unreadable stored
// value agree.
struct AppSettings {
  std::string theme{metadata::prefs::kDefaultTheme};
  uint32_t default_row_limit = metadata::prefs::kDefaultRowLimitValue;
  uint64_t query_timeout_ms = metadata::prefs::kDefaultTimeoutMs;
  bool operator==(const AppSettings&) const = default;
};

// {"theme","defaultRowLimit","queryTimeoutMs"}.
void write_json(json::JsonOut& out, const AppSettings& s);
// The command layer's own wire types (the settings and the statement ranges).
std::vector<json::WireType> wire_types();
// All three keys required; or an array of exactly three values in that order. Other keys are
// ignored; anything that is not an object or array names "struct AppSettings".
json::ReadResult<AppSettings> read_app_settings(const Json& v);

// Defaults overlaid by the valid stored preferences ("ui.theme", "query.default_row_limit",
// "query.timeout_ms"); a store error fails the whole read.
std::expected<AppSettings, AppError> load_app_settings(const metadata::MetadataStore& store);
// Writes the three preferences in order; stops at the first store error.
std::expected<void, AppError> save_app_settings(const metadata::MetadataStore& store,
                                                const AppSettings& s);

}  // namespace quorvane::commands
