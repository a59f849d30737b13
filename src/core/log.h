#pragma once
// The logging facade: one logger to standard error; each record names its module.
//
// The level filter comes from QUORVANE_LOG, read once by init_logging(): comma-separated
// directives, each a level alone ("info") or a module path and a level
// ("connectors.postgres=debug"); the longest matching module prefix wins; unset means error
// records only. QUORVANE_LOG_COLOR: "always", "never" or "auto" (the default: colour when
// standard error is a terminal).
//
// Records above debug level never carry argument values, passwords or statement texts.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace quorvane::log {

// Reads the two variables and sets up the sink. Safe to call more than once.
void init_logging();

// The logger of one module ("connectors.sqlite", "commands.query"); thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// The record format: "{UTC time, RFC 3339 with microseconds}Z {level} {module}: {text}".
std::unique_ptr<spdlog::formatter> make_formatter();

// For tests: the level a module gets under a directive list.
spdlog::level::level_enum level_for(std::string_view directives, std::string_view module);

}  // namespace quorvane::log
