#include "core/log.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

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

TEST(LogFormat, TimesAreUtc) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto formatter = make_formatter();
  spdlog::details::log_msg msg(spdlog::source_loc{}, "tests.log", spdlog::level::warn, "hello");
  msg.time = spdlog::log_clock::time_point(std::chrono::seconds(86400 + 3600));
  spdlog::memory_buf_t out;
  formatter->format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()).substr(0, 28), "1970-01-02T01:00:00.000000Z ");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LogDirectives, LoggerNamesItsModule) {
  auto logger = get("tests.log");
  EXPECT_EQ(logger->name(), "tests.log");
  EXPECT_EQ(get("tests.log"), logger);
}

}  // namespace
}  // namespace quorvane::log
