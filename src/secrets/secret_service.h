#pragma once
// The credential store of the desktop: the Secret Service over D-Bus (gnome-keyring, KWallet),
// through libsecret. One generic-password item per account, found by the attributes
// service = kService and account = the account name.
//
// The connection to the service (its D-Bus proxy and session) is opened at the first call and
// kept; a call that fails drops it, so that the next call connects afresh and finds a keyring
// that was restarted meanwhile (a kept proxy would go on asking the one that is gone). With no
// Secret Service reachable (no session bus, no keyring daemon) every call fails with a
// SecretsError that says so and what to do; nothing ever falls back to a file. Calls block;
// any thread may call.

#include <libsecret/secret.h>

#include "core/mutex.h"
#include "secrets/secrets.h"

namespace quorvane::secrets {

class SecretServiceStore final : public secrets::SecretStore {
 public:
  SecretServiceStore() = default;
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Failures: "no Secret Service is reachable: {D-Bus text}. Start or unlock the desktop
  // keyring (for example gnome-keyring), then try again."; else "credential store error:
  // {libsecret's text}".
  secrets::SecretsResult<std::optional<std::string>> get_secret(std::string_view account) override;
  secrets::SecretsResult<void> set_secret(std::string_view account,
                                          std::string_view secret) override;
  secrets::SecretsResult<void> delete_secret(std::string_view account) override;

 private:
  // The kept connection, opened when there is none (a reference the caller releases).
  secrets::SecretsResult<SecretService*> service();
  // Drops `failed` when it is still the kept one.
  void forget(SecretService* failed);

  core::Mutex mutex_;
  SecretService* service_ QV_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace quorvane::secrets
