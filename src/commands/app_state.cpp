#include "commands/app_state.h"

namespace quorvane {

AppState::AppState(metadata::MetadataStore store, Release release)
    : store_(std::move(store)), release_(std::move(release)) {}

void AppState::release(std::shared_ptr<const void> value) const {
  if (!value) return;
  if (release_) {
    release_(std::move(value));
  }
}

void AppState::store_connector(std::string id, SharedConnector connector) {
  SharedConnector older;
  {
    std::lock_guard lock(connectors_mutex_);
    auto [it, inserted] = connectors_.try_emplace(std::move(id), nullptr);
    older = std::exchange(it->second, std::move(connector));
  }
  release(std::move(older));
}

SharedConnector AppState::get_connector(std::string_view id) const {
  std::lock_guard lock(connectors_mutex_);
  auto it = connectors_.find(id);
  return it == connectors_.end() ? nullptr : it->second;
}

void AppState::remove_connector(std::string_view id) {
  SharedConnector removed;
  {
    std::lock_guard lock(connectors_mutex_);
    auto it = connectors_.find(id);
    if (it == connectors_.end()) return;
    removed = std::move(it->second);
    connectors_.erase(it);
  }
  release(std::move(removed));
}

bool AppState::is_connected(std::string_view id) const {
  std::lock_guard lock(connectors_mutex_);
  return connectors_.find(id) != connectors_.end();
}

std::vector<std::string> AppState::connected_ids() const {
  std::lock_guard lock(connectors_mutex_);
  std::vector<std::string> ids;
  ids.reserve(connectors_.size());
  for (const auto& [id, _] : connectors_) ids.push_back(id);
  return ids;
}

void AppState::store_tunnel(std::string id, StoredTunnel tunnel) {
  std::shared_ptr<const void> older;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto [it, inserted] = tunnels_.try_emplace(std::move(id));
    older = std::exchange(it->second.forward, std::move(tunnel.forward));
    it->second.token = std::move(tunnel.token);
  }
  release(std::move(older));
}

void AppState::remove_tunnel(std::string_view id) {
  std::optional<StoredTunnel> removed;
  {
    std::lock_guard lock(tunnels_mutex_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return;
    removed = std::move(it->second);
    tunnels_.erase(it);
  }
  // Cancelling runs the forward's stop callbacks; they must not run under the map's lock.
  removed->token.cancel();
  release(std::move(removed->forward));
}

bool AppState::has_tunnel(std::string_view id) const {
  std::lock_guard lock(tunnels_mutex_);
  return tunnels_.find(id) != tunnels_.end();
}

runtime::CancellationToken AppState::register_cancel_token(std::string query_token) {
  runtime::CancellationToken token;
  std::optional<runtime::CancellationToken> older;
  {
    std::lock_guard lock(tokens_mutex_);
    auto it = cancel_tokens_.find(query_token);
    if (it == cancel_tokens_.end()) {
      cancel_tokens_.emplace(std::move(query_token), token);
    } else {
      older = std::exchange(it->second, token);
    }
  }
  return token;
}

void AppState::clear_cancel_token(std::string_view query_token) {
  std::optional<runtime::CancellationToken> removed;
  std::lock_guard lock(tokens_mutex_);
  auto it = cancel_tokens_.find(query_token);
  if (it == cancel_tokens_.end()) return;
  removed = std::move(it->second);
  cancel_tokens_.erase(it);
}

bool AppState::cancel_query(std::string_view query_token) {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(tokens_mutex_);
    auto it = cancel_tokens_.find(query_token);
    if (it == cancel_tokens_.end()) return false;
    token = it->second;
  }
  // Outside the lock: cancelling runs the waiters' callbacks (the engine's interrupt).
  token->cancel();
  return true;
}

}  // namespace quorvane
