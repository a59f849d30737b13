#pragma once
// Where a profile connects: the engine-specific part of a connection profile. The metadata
// model persists it (metadata/models.h, its JSON form); the connectors open it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/engine_kind.h"

namespace quorvane {

enum class SslMode { Disable, Prefer, Require };

// Peer authentication through a Unix-domain socket on the SSH host.
struct UnixSocketPeerAuth {
  std::string socket_path;
  std::optional<std::string> os_user;  // absent: the SSH login's own user
  bool operator==(const UnixSocketPeerAuth&) const = default;
};

// The variants of ConnectionTarget (defined here so that their member initialisers are usable
// inside the variant; refer to them as ConnectionTarget::Postgres and so on).
struct PostgresTarget {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::optional<std::string> database;  // absent: no database fixed (browse every database)
  SslMode ssl_mode = SslMode::Prefer;
  std::optional<UnixSocketPeerAuth> peer_auth;
  bool operator==(const PostgresTarget&) const = default;
};
struct MySqlTarget {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::optional<std::string> database;
  SslMode ssl_mode = SslMode::Prefer;
  std::optional<UnixSocketPeerAuth> peer_auth;
  bool operator==(const MySqlTarget&) const = default;
};
struct SqliteTarget {
  std::string path;
  bool operator==(const SqliteTarget&) const = default;
};
struct RedisTarget {
  std::string url;
  std::optional<std::string> username;
  bool operator==(const RedisTarget&) const = default;
};
struct MongoDbTarget {
  std::string uri;
  bool operator==(const MongoDbTarget&) const = default;
};
struct ClickHouseTarget {
  std::string url;
  std::string username;
  std::string database;
  bool operator==(const ClickHouseTarget&) const = default;
};

// The engine-specific part of a profile; JSON tagged by "engine" (the EngineKind text).
struct ConnectionTarget {
  using Postgres = PostgresTarget;
  using MySql = MySqlTarget;
  using Sqlite = SqliteTarget;
  using Redis = RedisTarget;
  using MongoDb = MongoDbTarget;
  using ClickHouse = ClickHouseTarget;
  // Alternatives in EngineKind order: value.index() == static_cast<size_t>(engine()).
  using Variant = std::variant<Postgres, MySql, Sqlite, Redis, MongoDb, ClickHouse>;

  Variant value;

  EngineKind engine() const { return static_cast<EngineKind>(value.index()); }
  bool operator==(const ConnectionTarget&) const = default;
};

}  // namespace quorvane
