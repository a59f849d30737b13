#pragma once
// Access to the test servers started by scripts/test-services. Their addresses arrive as
// environment variables (QV_PG_URL, QV_MARIADB_PORT, ...). A test that needs a server calls
// QV_REQUIRE_ENV: without the variable it is skipped on a developer's machine, but fails under
// CI (CI=true), where a missing server is a broken run, not a reason to skip.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

std::optional<std::string> env(const char* name);
bool running_in_ci();

// Names for what a test makes on a shared server. A process id alone is not enough: the
// suite starts thousands of processes, ids are reused, and a schema a crashed run left behind
// would then collide with a later process's. The tag adds a random part drawn once per process.
const std::string& process_tag();
// `base`_<process tag>_<counter>: lower-case letters, digits and underscores only.
std::string unique_name(std::string_view base);

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, written to `port`; the
// caller owns (and closes) the descriptor. -1 when no socket could be made.
int listen_on_loopback(uint16_t& port, int backlog = 16);

// A port of 127.0.0.1 that was free a moment ago, for a server that binds it itself.
uint16_t free_loopback_port();

// A TCP connection to 127.0.0.1:`port`, owned by the caller; -1 when it is refused.
int connect_loopback(uint16_t port);

}  // namespace quorvane::testing

#define QV_REQUIRE_ENV(var, name)                                                    \
  std::string var;                                                                   \
  if (auto qv_env_value_ = ::quorvane::testing::env(name)) {                         \
    var = *qv_env_value_;                                                            \
  } else if (::quorvane::testing::running_in_ci()) {                                 \
    FAIL() << name << " is not set: scripts/test-services did not start its server"; \
  } else {                                                                           \
    GTEST_SKIP() << name << " is not set (start scripts/test-services)";             \
  }
