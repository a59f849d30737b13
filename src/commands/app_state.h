#pragma once
// AppState: the one process-wide state every command works on. Besides the metadata store it
// keeps what exists only while the application runs: the open connector of each connected
// profile, the SSH tunnel of each tunnelled connection and the cancellation token of each
// running statement or page fetch. Nothing in it is persisted.
//
// Thread-safe. Each map has its own mutex, held for exactly one lookup,
// insertion or removal; no method takes two, and none is held while a connector works.
// Connectors and tunnels are shared: the map holds one reference, each command working on one
// holds its own.
//
// Releasing the last reference to a connector can block (its pool closes its connections), so
// a value that leaves a map is never released under the lock nor on the calling thread: it is
// handed to `release`, which drops it on a thread of the runtime's blocking pool.
//
// A connection id in the connectors map is either live (its connector is used) or lost: an
// operation found its link broken, or the profile it was opened from has changed since. A lost
// entry keeps its place so that the next command that needs it opens a new connector; only a
// disconnect or delete removes it, so a connection the user closed never comes back by itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "metadata/store.h"
#include "runtime/cancellation_token.h"

namespace quorvane::connectors {
class ConnectorHandle;
}

namespace quorvane {

using SharedConnector = std::shared_ptr<const connectors::ConnectorHandle>;

// What the tunnels map keeps of a running local forward: the token that stops it and the
// owner of the forward, whose last release also stops it; and how to learn that it no longer
// carries anything (the SSH connection behind it broke): the cause, or nullopt while it works.
// Without `failure` the forward counts as working.
struct StoredTunnel {
  runtime::CancellationToken token;
  std::shared_ptr<const void> forward;
  std::function<std::optional<std::string>()> failure;
};

// A live connector as a command uses it: the connector, the settings of the profile it was
// opened with (opaque text the command layer compares), and the token cancelled when a
// changed profile retires it, which stops the runs still working on it.
struct LiveConnector {
  SharedConnector connector;
  std::string opened_with;
  runtime::CancellationToken retired;
};

class AppState {
 public:
  // Takes one released value and drops it where blocking does no harm.
  using Release = std::function<void(std::shared_ptr<const void>)>;

  AppState(metadata::MetadataStore store, Release release);

  const metadata::MetadataStore& store() const { return store_; }

  // Drops a reference the caller holds where releasing it may block without harm.
  void dispose(std::shared_ptr<const void> value) const { release(std::move(value)); }

  // Replaces an entry under the id, live or lost (the older reference is released; nothing is
  // cancelled). `opened_with` describes the profile settings the connector was opened with.
  void store_connector(std::string id, SharedConnector connector, std::string opened_with = {});
  // A new reference to the live connector, or nullptr (none, or lost).
  SharedConnector get_connector(std::string_view id) const;
  std::optional<LiveConnector> get_live(std::string_view id) const;
  // Removes the entry, live or lost, and cancels the connect token of `id`: connects of it
  // still in progress give up.
  void remove_connector(std::string_view id);
  // The token a connect of `id` gives up by: the same one for every connect until a
  // remove_connector of `id` cancels it; the next connect after that gets a fresh one.
  runtime::CancellationToken connect_token(std::string_view id);
  // Live only.
  bool is_connected(std::string_view id) const;
  // The live ones; no order is promised.
  std::vector<std::string> connected_ids() const;

  // Makes the entry lost when it still holds `failed` (an entry replaced, removed or already
  // lost meanwhile is left alone); true when it did. With `retire` the runs still working on
  // `failed` are stopped through its retired token.
  bool mark_lost(std::string_view id, const SharedConnector& failed, bool retire = false);
  bool is_lost(std::string_view id) const;
  // Stores `fresh` when the entry is still lost; false (nothing stored) when it was removed or
  // made live meanwhile.
  bool replace_lost(std::string_view id, SharedConnector fresh, std::string opened_with);

  void store_tunnel(std::string id, StoredTunnel tunnel);
  // Cancels the tunnel's token (the forward stops even while other references exist), then
  // releases the map's reference. Nothing when absent.
  void remove_tunnel(std::string_view id);
  // The same, only when the stored tunnel is the forward `forward`.
  void remove_tunnel_if(std::string_view id, const void* forward);
  bool has_tunnel(std::string_view id) const;
  // Why the stored tunnel no longer carries anything; nullopt when it works or none is stored.
  std::optional<std::string> tunnel_failure(std::string_view id) const;

  // A fresh token, also stored under the query token; nullopt (and nothing stored) while a
  // token is stored there already, so a cancel always reaches the one run that holds it.
  std::optional<runtime::CancellationToken> register_cancel_token(std::string query_token);
  // Removes the stored token without cancelling it, when it is `token` (another run's
  // registration under the same text stays).
  void clear_cancel_token(std::string_view query_token, const runtime::CancellationToken& token);
  // Cancels the stored token (the entry stays); false when none is stored.
  bool cancel_query(std::string_view query_token);
  // Whether a token is stored under the query token (its run or fetch has started).
  bool is_running(std::string_view query_token) const;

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

  struct ConnectorEntry {
    SharedConnector connector;  // nullptr while lost
    std::string opened_with;
    runtime::CancellationToken retired;
  };

  mutable core::Mutex connectors_mutex_;
  Map<ConnectorEntry> connectors_ QV_GUARDED_BY(connectors_mutex_);

  mutable core::Mutex tunnels_mutex_;
  Map<StoredTunnel> tunnels_ QV_GUARDED_BY(tunnels_mutex_);

  mutable core::Mutex connecting_mutex_;
  Map<runtime::CancellationToken> connecting_ QV_GUARDED_BY(connecting_mutex_);

  mutable core::Mutex tokens_mutex_;
  Map<runtime::CancellationToken> cancel_tokens_ QV_GUARDED_BY(tokens_mutex_);
};

}  // namespace quorvane
