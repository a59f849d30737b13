/*
 * Builds the account name for each kind of secret, applies the writers' store-or-delete rule to
 * any SecretStore, and implements the map-backed test store. Every MemorySecretStore call takes
 * the one mutex, so state set by fail_with and lose_items is seen by the next store call; a set
 * failure makes all four store calls return that error before the map is read.
 */
#include "secrets/secrets.h"

#include <fmt/format.h>

namespace quorvane::secrets {

// Profile "7" gives "conn:7:password"; the id is inserted as given, with no escaping of ":".
std::string connection_password_account(std::string_view profile_id) {
  return fmt::format("conn:{}:password", profile_id);
}
std::string connection_ssh_passphrase_account(std::string_view profile_id) {
  return fmt::format("conn:{}:ssh_passphrase", profile_id);
}
std::string ssh_host_secret_account(std::string_view host_id) {
  return fmt::format("sshhost:{}:secret", host_id);
}
std::string ai_api_key_account(std::string_view provider_id) {
  return fmt::format("ai:{}:api_key", provider_id);
}

SecretsResult<void> apply_secret(SecretStore& store, std::string_view account,
                                 const std::optional<std::string>& value) {
  if (!value) return {};
  // Deleting through the store means an empty value for an account with no item still succeeds.
  if (value->empty()) return store.delete_secret(account);
  return store.set_secret(account, *value);
}

SecretsResult<std::optional<std::string>> MemorySecretStore::get_secret(std::string_view account) {
  core::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(SecretsError{*failure_});
  auto it = items_.find(account);
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

SecretsResult<void> MemorySecretStore::set_secret(std::string_view account,
                                                  std::string_view secret) {
  core::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(SecretsError{*failure_});
  // Replaces the value when the account already has an item.
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

SecretsResult<void> MemorySecretStore::delete_secret(std::string_view account) {
  core::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(SecretsError{*failure_});
  // An account with no item falls through to success.
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

SecretsResult<std::optional<std::string>> MemorySecretStore::lost_items() {
  core::MutexLock lock(mutex_);
  if (failure_) return std::unexpected(SecretsError{*failure_});
  return lost_;
}

void MemorySecretStore::fail_with(std::optional<std::string> text) {
  core::MutexLock lock(mutex_);
  failure_ = std::move(text);
}

void MemorySecretStore::lose_items(std::optional<std::string> why) {
  core::MutexLock lock(mutex_);
  // A nullopt `why` keeps the items and only clears the lost text.
  if (why) items_.clear();
  lost_ = std::move(why);
}

size_t MemorySecretStore::size() const {
  core::MutexLock lock(mutex_);
  return items_.size();
}

}  // namespace quorvane::secrets
