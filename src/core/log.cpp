/*
 * Creates named spdlog loggers on demand, one per module, all writing through a single shared
 * stderr sink. They are held in a mutex-guarded registry. Each logger's level is computed by
 * level_for from the directive string. init_logging reloads the environment and rewires every
 * existing logger. get before init_logging uses empty directives, which gives error level.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::log {
namespace {

// Never destroyed: a thread still running while the process exits (an abandoned statement
// woken by its server closing) may log after static destructors have run.
struct Registry {
  core::Mutex mutex;
  std::string directives QV_GUARDED_BY(mutex);
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink QV_GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers QV_GUARDED_BY(mutex);
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Level names are matched case-insensitively; "error" maps to spdlog's err, and names not in the
// table give nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels)
    if (text::equals_ascii_lower(s, name)) return level;
  return std::nullopt;
}

// "a.b" matches module "a.b" and "a.b.c", not "a.bc"; "::" is accepted as a separator too.
bool module_matches(std::string prefix, std::string_view module) {
  // `prefix` is taken by value because "::" is rewritten to "." before comparing, so "a::b"
  // matches "a.b.c".
  for (size_t p; (p = prefix.find("::")) != std::string::npos;) prefix.replace(p, 2, ".");
  if (module.size() < prefix.size() || module.substr(0, prefix.size()) != prefix) return false;
  return module.size() == prefix.size() || module[prefix.size()] == '.';
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> make_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* color = std::getenv("QUORVANE_LOG_COLOR");
  std::string_view c = color ? color : "auto";
  if (c == "always") {
    sink->set_color_mode(spdlog::color_mode::always);
  } else if (c == "never") {
    sink->set_color_mode(spdlog::color_mode::never);
  } else {
    // Any value other than "always" or "never" behaves as "auto".
    sink->set_color_mode(isatty(STDERR_FILENO) ? spdlog::color_mode::always
                                               : spdlog::color_mode::never);
  }
  sink->set_formatter(make_formatter());
  return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  // The "Z" promises UTC: the time is taken as UTC, not in the machine's zone.
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                     spdlog::pattern_time_type::utc);
}

// A bare level sets the level only while no module directive has matched, and a later bare level
// replaces an earlier one. A matching path of equal or greater length replaces the current choice.
// With "info,connectors=debug,connectors.sqlite=trace", "connectors.sqlite" gets trace,
// "connectors.postgres" gets debug and "core.errors" gets info.
spdlog::level::level_enum level_for(std::string_view directives, std::string_view module) {
  spdlog::level::level_enum level = spdlog::level::err;
  size_t best = 0;
  size_t start = 0;
  // The `<=` visits the segment after a trailing comma; an empty segment is skipped.
  while (start <= directives.size()) {
    size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view d = trim(directives.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        if (best == 0) level = *l;
      }
      continue;
    }
    std::string_view path = trim(d.substr(0, eq));
    auto l = parse_level(trim(d.substr(eq + 1)));
    if (!l || path.empty()) continue;
    if (module_matches(std::string(path), module) && path.size() >= best) {
      best = path.size();
      level = *l;
    }
  }
  return level;
}

void init_logging() {
  Registry& r = registry();
  core::MutexLock lock(r.mutex);
  const char* env = std::getenv("QUORVANE_LOG");
  r.directives = env ? env : "";
  r.sink = make_sink();
  // Loggers created before this call are moved to the new sink and given levels from the new
  // directives.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(r.sink);
    logger->set_level(level_for(r.directives, name));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  Registry& r = registry();
  core::MutexLock lock(r.mutex);
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  // Creates the sink if get runs before init_logging.
  if (!r.sink) r.sink = make_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(module), r.sink);
  logger->set_level(level_for(r.directives, module));
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

}  // namespace quorvane::log
