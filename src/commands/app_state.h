#pragma once
// AppState: the one process-wide state every command works on. Besides the metadata store it
// keeps what exists only while the application runs: the open connector of each connected
// profile, the SSH tunnel of each tunnelled connection and the cancellation token of each
// running statement or page fetch. Nothing in it is persisted.
//
// Thread-safe. Each of the three maps has its own mutex, held for exactly one lookup,
// insertion or removal; no method takes two, and none is held while a connector works.
// Connectors and tunnels are shared: the map holds one reference, each command working on one
// holds its own.
//
// Releasing the last reference to a connector can block (its pool closes its connections), so
// a value that leaves a map is never released under the lock nor on the calling thread: it is
// handed to `release`, which drops it on a thread of the runtime's blocking pool.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metadata/store.h"
#include "runtime/cancellation_token.h"

namespace quorvane::connectors {
class ConnectorHandle;
}

namespace quorvane {

using SharedConnector = std::shared_ptr<const connectors::ConnectorHandle>;

// What the tunnels map keeps of a running local forward: the token that stops it and the
// owner of the forward, whose last release also stops it.
struct StoredTunnel {
  runtime::CancellationToken token;
  std::shared_ptr<const void> forward;
};

class AppState {
 public:
  // Takes one released value and drops it where blocking does no harm.
  using Release = std::function<void(std::shared_ptr<const void>)>;

  AppState(metadata::MetadataStore store, Release release);

  const metadata::MetadataStore& store() const { return store_; }

  // Drops a reference the caller holds where releasing it may block without harm.
  void dispose(std::shared_ptr<const void> value) const { release(std::move(value)); }

  // Replaces an entry under the id (the older reference is released; nothing is cancelled).
  void store_connector(std::string id, SharedConnector connector);
  // A new reference, or nullptr.
  SharedConnector get_connector(std::string_view id) const;
  void remove_connector(std::string_view id);
  bool is_connected(std::string_view id) const;
  // No order is promised.
  std::vector<std::string> connected_ids() const;

  void store_tunnel(std::string id, StoredTunnel tunnel);
  // Cancels the tunnel's token (the forward stops even while other references exist), then
  // releases the map's reference. Nothing when absent.
  void remove_tunnel(std::string_view id);
  bool has_tunnel(std::string_view id) const;

  // A fresh token, also stored under the query token; an older token there is replaced and
  // released without being cancelled.
  runtime::CancellationToken register_cancel_token(std::string query_token);
  // Removes the stored token without cancelling it.
  void clear_cancel_token(std::string_view query_token);
  // Cancels the stored token (the entry stays); false when none is stored.
  bool cancel_query(std::string_view query_token);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  void release(std::shared_ptr<const void> value) const;

  const metadata::MetadataStore store_;
  const Release release_;

  mutable std::mutex connectors_mutex_;
  Map<SharedConnector> connectors_;  // guarded by connectors_mutex_

  mutable std::mutex tunnels_mutex_;
  Map<StoredTunnel> tunnels_;  // guarded by tunnels_mutex_

  mutable std::mutex tokens_mutex_;
  Map<runtime::CancellationToken> cancel_tokens_;  // guarded by tokens_mutex_
};

}  // namespace quorvane
