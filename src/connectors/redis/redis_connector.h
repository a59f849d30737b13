#pragma once
// RedisConnector: the engine connector of one Redis (or Valkey) server. Browsing, describing
// and paging share one connection (RedisManager) under its lock; every statement run opens a
// connection of its own and closes it afterwards, so what a run does to its connection
// (CLIENT REPLY OFF, SUBSCRIBE, MULTI, RESET, a blocking pop) never reaches anyone else, and
// cancelling a run closes only its own connection.
//
// Thread-safe: copies share one state. Operations block; call them from runtime tasks.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connect_options.h"
#include "connectors/connector.h"
#include "connectors/redis/redis_link.h"
#include "connectors/redis/redis_value.h"
#include "core/connection_target.h"
#include "safety/risk_redis.h"

namespace quorvane::connectors::redis {

inline constexpr const char* kReadOnlyRefused =
    "this connection is read-only; mutating Redis commands are not allowed";
inline constexpr const char* kTlsUnsupported =
    "TLS connections (rediss://) are not supported for Redis; use redis:// on a trusted network "
    "or an SSH tunnel";

// The URL with user name and password put after "://" (percent-encoded, every byte but the
// unreserved ones); unchanged without a password or without "://".
std::string build_connection_url(std::string_view url, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password);

// Host, port, credentials and database of a redis:// URL. Connection error (with the URL's
// credentials masked) when it is no such URL; the TLS refusal for rediss://.
ConnectorResult<RedisEndpoint> parse_redis_url(std::string_view url);

// The command flags of a COMMAND reply (names lower-cased, sub-commands as "container|sub").
safety::RedisCommandTable command_table_of(const RedisValue& reply);

// A failure of the Redis client as the connector reports it.
inline ConnectorError map_redis_err(std::string client_text) {
  return ConnectorError::query(std::move(client_text));
}

struct RedisConnectOptions {
  RedisTimeouts timeouts{};
  RedisBackoff backoff{};
  // Must outlive the connector: guarded runs and page fetches run there.
  runtime::BlockingContext run_on;
};

class RedisConnector {
 public:
  static constexpr EngineKind kEngine = EngineKind::Redis;
  using Target = ConnectionTarget::Redis;

  // The target's URL and user name with the stored password, as below.
  static ConnectorResult<RedisConnector> connect(const Target& target,
                                                 const ConnectOptions& options);

  // Opens the shared connection (AUTH and SELECT from the URL and the secrets) in one attempt
  // and reads the server's command flags (COMMAND). Connection error with the client's text.
  static ConnectorResult<RedisConnector> connect(std::string url,
                                                 const std::optional<std::string>& username,
                                                 const std::optional<std::string>& password,
                                                 bool read_only, RedisConnectOptions options = {});

  ConnectorResult<ConnectionDiagnostics> test_connection() const;
  ConnectorResult<std::vector<ExplorerNode>> browse(const ObjectPath& path) const;
  ConnectorResult<ObjectStructure> describe_object(const ObjectPath& path) const;
  ConnectorResult<QueryResult> fetch_data(const ObjectPath& path, const FetchOptions& options,
                                          const runtime::CancellationToken& cancel) const;
  ConnectorResult<QueryResult> execute(const ExecuteRequest& request,
                                       const runtime::CancellationToken& cancel) const;

  // Up to `max` key names matching `pattern`, scanning 500 at a time.
  ConnectorResult<std::vector<std::string>> scan_keys(std::string_view pattern, size_t max) const;

  // The Redis rule of the risk check with this server's own command flags (Redis 7.0's when
  // the server did not give them).
  safety::RiskAssessment assess(std::string_view text) const;
  const safety::RedisCommandTable& commands() const { return *state_->commands; }

  ConnectorCapabilities capabilities() const {
    return {.key_value = true, .transactions = true, .cancel = true};
  }

  const std::string& url() const { return state_->url; }
  bool read_only() const { return state_->read_only; }

 private:
  struct State {
    std::string url;  // as given to connect, without the credentials connect inserts
    bool read_only = false;
    std::unique_ptr<RedisManager> manager;
    std::shared_ptr<const safety::RedisCommandTable> commands;
    runtime::BlockingContext run_on;
  };
  explicit RedisConnector(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

static_assert(DbConnector<RedisConnector>);

}  // namespace quorvane::connectors::redis
