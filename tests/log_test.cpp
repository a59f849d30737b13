#include "log.h"

#include <gtest/gtest.h>

namespace quorvane::log {
namespace {

TEST(LogDirectives, LevelFor) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* directives;
    const char* module;
    L expected;
  };
  const Case cases[] = {
      {"", "commands.query", L::err},
      {"info", "commands.query", L::info},
      {"warn,commands=debug", "commands.query", L::debug},
      {"warn,commands=debug", "connectors.sqlite", L::warn},
      {"commands=debug,commands.query=trace", "commands.query", L::trace},
      {"commands.query=trace,commands=debug", "commands.query", L::trace},
      {"commands=debug", "commandsx", L::err},
      {"connectors::postgres=info", "connectors.postgres", L::info},
      {"DEBUG", "x", L::debug},
      {"bogus,x=nonsense", "x", L::err},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_for(c.directives, c.module), c.expected) << c.directives << " " << c.module;
}

TEST(LogDirectives, LoggerNamesItsModule) {
  auto logger = get("tests.log");
  EXPECT_EQ(logger->name(), "tests.log");
  EXPECT_EQ(get("tests.log"), logger);
}

}  // namespace
}  // namespace quorvane::log
