#pragma once
// One libmongoc client as the engine's pools hold it, the connection-string handling of
// connect, and the routing of libmongoc's log into ours.
//
// A mongoc_client_t is single-threaded: the pool's lease hands it to one thread at a time.

#include <mongoc/mongoc.h>

#include <memory>
#include <optional>
#include <string>

#include "connectors/connector_error.h"
#include "connectors/mongodb/reply_guard.h"
#include "connectors/pool.h"

namespace quorvane::connectors::mongodb {

// Initialises libmongoc once per process and sends its log records to the
// "connectors.mongodb" logger; a record that names a connection string is withheld.
void init_driver();

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// Every connection of the client passes through the reply guard (reply_guard.h).
class MongoClient {
 public:
  explicit MongoClient(mongoc_client_t* c)
      : guard_(std::make_unique<ReplyGuardState>(ReplyGuardState{c, std::nullopt})), client_(c) {
    guard_client_replies(guard_.get());
  }
  mongoc_client_t* get() const { return client_.get(); }
  // Why the guard refused the latest reply, once; nullopt when it refused none since.
  std::optional<std::string> take_refused_reply() {
    std::optional<std::string> why;
    why.swap(guard_->refused);
    return why;
  }

 private:
  struct Destroy {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
  };
  std::unique_ptr<ReplyGuardState> guard_;  // outlives the client, whose streams point to it
  std::unique_ptr<mongoc_client_t, Destroy> client_;
};

using MongoPool = ConnectionPool<MongoClient>;

// The parsed connection string; a stored password replaces only the password, so the
// string's authSource, authMechanism and mechanism properties stay in force. Connection error
// with libmongoc's text when it does not parse.
ConnectorResult<UriPtr> parse_uri(const std::string& uri,
                                  const std::optional<std::string>& password);

// A copy that bounds every socket wait by `timeout_ms`, unless the string names its own.
UriPtr with_socket_timeout(const mongoc_uri_t* uri, int32_t timeout_ms);

// "host:port" per host in the string's order, joined by ", " (a Unix socket as its path);
// for a mongodb+srv string, whose hosts are only known after the DNS lookup, the SRV name.
std::string hosts_label(const mongoc_uri_t* uri);

// A pool over clients of `uri` (copied); the first client is created at once, which sends
// nothing but does resolve a mongodb+srv name. Connection error with libmongoc's text.
ConnectorResult<std::shared_ptr<MongoPool>> open_client_pool(const mongoc_uri_t* uri,
                                                             const PoolOptions& options);

// A failure of the driver as the connector reports it: connection_lost when the link to the
// server broke or no server could be reached (the client that met it must be discarded, so
// the next operation opens a new one and connects again), else a Query error; the driver's
// text either way.
ConnectorError map_mongo_err(const bson_error_t& e);

// The lost connection of a reply the guard refused: "the server's answer could not be read
// ({why}); its connection was closed".
ConnectorError refused_reply_error(const std::string& why);

// Discards the leased client when `outcome` failed as a lost connection; when the cause was
// a reply the guard refused, the error says so instead of the driver's read failure.
template <class T>
void discard_if_lost(MongoPool::Lease& lease, ConnectorResult<T>& outcome) {
  auto refused = lease->take_refused_reply();
  if (outcome || !outcome.error().lost()) return;
  lease.discard();
  if (refused) outcome = std::unexpected(refused_reply_error(*refused));
}

}  // namespace quorvane::connectors::mongodb
