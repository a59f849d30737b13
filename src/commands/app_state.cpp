/*
 * Implements AppState's four maps, each behind its own mutex. Each method takes values out under
 * the lock and only afterwards cancels tokens or hands dropped references to release. Connector
 * entries move between live (non-null connector) and lost (null) through mark_lost and
 * replace_lost. store_connector and remove_connector overwrite or erase an entry whatever its
 * state.
 */
#include "commands/app_state.h"

namespace quorvane {

AppState::AppState(metadata::MetadataStore store, Release release)
    : store_(std::move(store)), release_(std::move(release)) {}

// A null value is ignored; without a release hook the reference is dropped right here, on the
// caller's thread.
void AppState::release(std::shared_ptr<const void> value) const {
  if (!value) return;
  if (release_) {
    release_(std::move(value));
  }
}

void AppState::store_connector(std::string id, SharedConnector connector, std::string opened_with) {
  SharedConnector older;
  {
    core::MutexLock lock(connectors_mutex_);
    // operator[] creates the entry when the id is new; the older connector is swapped out under
    // the lock but released after it.
    auto& entry = connectors_[std::move(id)];
    older = std::exchange(entry.connector, std::move(connector));
    entry.opened_with = std::move(opened_with);
    // A fresh retired token, so a cancellation meant for the older connector's runs never stops
    // the new one's.
    entry.retired = runtime::CancellationToken();
  }
  release(std::move(older));
}

SharedConnector AppState::get_connector(std::string_view id) const {
  core::MutexLock lock(connectors_mutex_);
  auto it = connectors_.find(id);
  return it == connectors_.end() ? nullptr : it->second.connector;
}

std::optional<LiveConnector> AppState::get_live(std::string_view id) const {
  core::MutexLock lock(connectors_mutex_);
  auto it = connectors_.find(id);
  if (it == connectors_.end() || !it->second.connector) return std::nullopt;
  return LiveConnector{it->second.connector, it->second.opened_with, it->second.retired};
}

void AppState::remove_connector(std::string_view id) {
  std::optional<runtime::CancellationToken> connecting;
  {
    core::MutexLock lock(connecting_mutex_);
    if (auto it = connecting_.find(id); it != connecting_.end()) {
      connecting = std::move(it->second);
      connecting_.erase(it);
    }
  }
  // Outside the lock: cancelling runs the waiters' callbacks.
  if (connecting) connecting->cancel();
  SharedConnector removed;
  {
    core::MutexLock lock(connectors_mutex_);
    auto it = connectors_.find(id);
    // The connect token was already cancelled above even when no connector entry exists, so a
    // first connect still in progress gives up too.
    if (it == connectors_.end()) return;
    removed = std::move(it->second.connector);
    connectors_.erase(it);
  }
  release(std::move(removed));
}

runtime::CancellationToken AppState::connect_token(std::string_view id) {
  core::MutexLock lock(connecting_mutex_);
  auto it = connecting_.find(id);
  if (it == connecting_.end())
    it = connecting_.emplace(std::string(id), runtime::CancellationToken()).first;
  return it->second;
}

bool AppState::is_connected(std::string_view id) const {
  core::MutexLock lock(connectors_mutex_);
  auto it = connectors_.find(id);
  return it != connectors_.end() && it->second.connector;
}

std::vector<std::string> AppState::connected_ids() const {
  core::MutexLock lock(connectors_mutex_);
  std::vector<std::string> ids;
  ids.reserve(connectors_.size());
  for (const auto& [id, entry] : connectors_) {
    if (entry.connector) ids.push_back(id);
  }
  return ids;
}

bool AppState::mark_lost(std::string_view id, const SharedConnector& failed, bool retire) {
  SharedConnector dropped;
  std::optional<runtime::CancellationToken> retired;
  {
    core::MutexLock lock(connectors_mutex_);
    auto it = connectors_.find(id);
    // Identity decides: when two commands fail on connector A, the first makes the entry lost and
    // gets true, and the second finds null instead of A and gets false. A null `failed` never
    // matches.
    if (it == connectors_.end() || !failed || it->second.connector != failed) return false;
    dropped = std::move(it->second.connector);
    it->second.connector = nullptr;
    // The token is copied, so the entry keeps it until a later replace_lost or store_connector
    // gives the entry a fresh one.
    if (retire) retired = it->second.retired;
  }
  // Cancelling runs the engines' interrupts: never under the map's lock.
  if (retired) retired->cancel();
  release(std::move(dropped));
  return true;
}

bool AppState::is_lost(std::string_view id) const {
  core::MutexLock lock(connectors_mutex_);
  auto it = connectors_.find(id);
  return it != connectors_.end() && !it->second.connector;
}

bool AppState::replace_lost(std::string_view id, SharedConnector fresh, std::string opened_with) {
  {
    core::MutexLock lock(connectors_mutex_);
    auto it = connectors_.find(id);
    // An absent entry is treated like a live one: the fresh connector is not stored.
    if (it != connectors_.end() && !it->second.connector) {
      it->second.connector = std::move(fresh);
      it->second.opened_with = std::move(opened_with);
      it->second.retired = runtime::CancellationToken();
      return true;
    }
  }
  // A connector that was not stored is still handed to release, since dropping its last reference
  // may block.
  release(std::move(fresh));
  return false;
}

void AppState::store_tunnel(std::string id, StoredTunnel tunnel) {
  std::shared_ptr<const void> older;
  {
    core::MutexLock lock(tunnels_mutex_);
    // An existing entry is overwritten in place; its older token is replaced without being
    // cancelled, and its older forward reference goes to release.
    auto [it, inserted] = tunnels_.try_emplace(std::move(id));
    older = std::exchange(it->second.forward, std::move(tunnel.forward));
    it->second.token = std::move(tunnel.token);
    it->second.failure = std::move(tunnel.failure);
  }
  release(std::move(older));
}

void AppState::remove_tunnel(std::string_view id) {
  remove_tunnel_if(id, nullptr);
}

void AppState::remove_tunnel_if(std::string_view id, const void* forward) {
  std::optional<StoredTunnel> removed;
  {
    core::MutexLock lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return;
    // A null `forward` matches any tunnel. Otherwise, a caller holding an older forward's pointer
    // leaves a newer tunnel under the same id in place.
    if (forward && it->second.forward.get() != forward) return;
    removed = std::move(it->second);
    tunnels_.erase(it);
  }
  // Cancelling runs the forward's stop callbacks; they must not run under the map's lock.
  removed->token.cancel();
  release(std::move(removed->forward));
}

bool AppState::has_tunnel(std::string_view id) const {
  core::MutexLock lock(tunnels_mutex_);
  return tunnels_.find(id) != tunnels_.end();
}

std::optional<std::string> AppState::tunnel_failure(std::string_view id) const {
  std::function<std::optional<std::string>()> failure;
  {
    core::MutexLock lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return std::nullopt;
    // The callback is copied under the lock and called after it.
    failure = it->second.failure;
  }
  // The tunnel answers from its own state; not under the map's lock all the same.
  if (!failure) return std::nullopt;
  return failure();
}

std::optional<runtime::CancellationToken> AppState::register_cancel_token(std::string query_token) {
  runtime::CancellationToken token;
  core::MutexLock lock(tokens_mutex_);
  // A second registration under a text already in use gets nullopt, and the first run's token
  // stays stored.
  if (!cancel_tokens_.emplace(std::move(query_token), token).second) return std::nullopt;
  return token;
}

void AppState::clear_cancel_token(std::string_view query_token,
                                  const runtime::CancellationToken& token) {
  // Declared before the lock, so the removed token is destroyed after the lock is released,
  // because locals end in reverse order.
  std::optional<runtime::CancellationToken> removed;
  core::MutexLock lock(tokens_mutex_);
  auto it = cancel_tokens_.find(query_token);
  if (it == cancel_tokens_.end() || !it->second.same_as(token)) return;
  removed = std::move(it->second);
  cancel_tokens_.erase(it);
}

bool AppState::cancel_query(std::string_view query_token) {
  std::optional<runtime::CancellationToken> token;
  {
    core::MutexLock lock(tokens_mutex_);
    auto it = cancel_tokens_.find(query_token);
    if (it == cancel_tokens_.end()) return false;
    // The entry stays in place; is_running stays true until the run calls clear_cancel_token.
    token = it->second;
  }
  // Outside the lock: cancelling runs the waiters' callbacks (the engine's interrupt).
  token->cancel();
  return true;
}

bool AppState::is_running(std::string_view query_token) const {
  core::MutexLock lock(tokens_mutex_);
  return cancel_tokens_.find(query_token) != cancel_tokens_.end();
}

}  // namespace quorvane
