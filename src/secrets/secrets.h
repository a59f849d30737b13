#pragma once
// The credential store: passwords, SSH passphrases and the AI key, one item per account in the
// platform's store (the desktop's Secret Service, src/secrets/secret_service.h), never in a
// file of ours. An in-memory back end stands in for it in tests of the layers above.
//
// Calls block for the duration of the platform call. Back ends are thread-safe; concurrent
// writes of one account leave whichever value the platform stored last.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/mutex.h"

namespace quorvane::secrets {

// The service every item is stored under: the application identifier (also the name of the
// data directory).
inline constexpr std::string_view kService = "dev.quorvane.app";

// Account names: "conn:{id}:password", "conn:{id}:ssh_passphrase", "sshhost:{id}:secret",
// "ai:{provider}:api_key".
std::string connection_password_account(std::string_view profile_id);
std::string connection_ssh_passphrase_account(std::string_view profile_id);
std::string ssh_host_secret_account(std::string_view host_id);
std::string ai_api_key_account(std::string_view provider_id);

template <class T>
using SecretsResult = std::expected<T, SecretsError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, or nullopt when no item exists for the account; any other failure
  // (access refused, no store reachable, a value that is not text) is an error.
  virtual SecretsResult<std::optional<std::string>> get_secret(std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual SecretsResult<void> set_secret(std::string_view account, std::string_view secret) = 0;
  // Removes the item; an account without an item counts as deleted.
  virtual SecretsResult<void> delete_secret(std::string_view account) = 0;
  // Why items stored here may be gone, as the store's own text (the desktop keyring's default
  // collection was deleted), or nullopt when nothing says so: a caller whose get_secret found
  // nothing asks, to tell a secret never saved from one that was lost.
  virtual SecretsResult<std::optional<std::string>> lost_items() {
    return std::optional<std::string>{};
  }
};

// The writers' one rule: no value leaves the item unchanged, an empty value deletes the item,
// any other value is stored.
SecretsResult<void> apply_secret(SecretStore& store, std::string_view account,
                                 const std::optional<std::string>& value);

// For tests: secrets in a map. fail_with() makes every later call fail with that text (to test
// how callers stop on a credential-store error); nullopt makes calls succeed again.
// lose_items() drops every item and makes lost_items() answer `why` (nullopt: nothing again).
class MemorySecretStore final : public SecretStore {
 public:
  SecretsResult<std::optional<std::string>> get_secret(std::string_view account) override;
  SecretsResult<void> set_secret(std::string_view account, std::string_view secret) override;
  SecretsResult<void> delete_secret(std::string_view account) override;
  SecretsResult<std::optional<std::string>> lost_items() override;

  void fail_with(std::optional<std::string> text);
  void lose_items(std::optional<std::string> why);
  size_t size() const;

 private:
  mutable core::Mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> failure_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> lost_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvane::secrets
