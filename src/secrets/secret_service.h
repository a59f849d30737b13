#pragma once
// The credential store of the desktop: the Secret Service over D-Bus (gnome-keyring, KWallet),
// through libsecret. One generic-password item per account, found by the attributes
// service = kService and account = the account name, stored in the default collection.
//
// The connection to the service (its D-Bus proxy and session) is opened at the first call and
// kept; a call that fails drops it. A call on the kept connection that fails because the
// service behind it is no longer the one it was opened with (the keyring daemon was restarted
// or replaced: its name has another owner, or the new one knows nothing of our session) is
// made once more on a fresh connection, so the first use after a restart works. Items in a
// locked collection are unlocked through the service's own prompt; one that stays locked is an
// error that says so, never a missing item. With no Secret Service reachable (no session bus,
// no keyring daemon) every call fails with a SecretsError that says so and what to do; nothing
// ever falls back to a file. Calls block (an unlock prompt as long as the user takes); any
// thread may call.

#include <libsecret/secret.h>

#include "core/mutex.h"
#include "secrets/secrets.h"

namespace quorvane::secrets {

// "{what}: {service's text}." and the guidance that follows it, for the failures below.
inline constexpr std::string_view kUnreachableText =
    "no Secret Service is reachable: {}. Start or unlock the desktop keyring (for example "
    "gnome-keyring), then try again.";
inline constexpr std::string_view kLockedText =
    "the desktop keyring is locked, and it stayed locked when asked to unlock. Unlock it with "
    "its password (when the desktop asks, or in its passwords and keys manager), then try again.";
inline constexpr std::string_view kNoDefaultCollectionText =
    "the desktop keyring has no default collection to save into: {}. Create a keyring and make "
    "it the default (the desktop offers to when a password is saved, or use its passwords and "
    "keys manager), then try again.";
inline constexpr std::string_view kDefaultCollectionGone =
    "the desktop keyring has no default collection any more (it was deleted, and every password "
    "saved in it with it)";

class SecretServiceStore final : public secrets::SecretStore {
 public:
  SecretServiceStore() = default;
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Failures: kUnreachableText with the D-Bus text when the service cannot be reached;
  // kLockedText when the item (for set_secret: the default collection) stays locked after the
  // service was asked to unlock it; for set_secret kNoDefaultCollectionText with the service's
  // text when there is no default collection and none could be created (libsecret asks the
  // service to create one); else "credential store error: {libsecret's text}".
  secrets::SecretsResult<std::optional<std::string>> get_secret(std::string_view account) override;
  secrets::SecretsResult<void> set_secret(std::string_view account,
                                          std::string_view secret) override;
  secrets::SecretsResult<void> delete_secret(std::string_view account) override;
  // kDefaultCollectionGone when the service has no default collection; the failures above.
  secrets::SecretsResult<std::optional<std::string>> lost_items() override;

 private:
  // The kept connection, opened when there is none (a reference the caller releases);
  // `fresh` tells whether it was opened by this call.
  secrets::SecretsResult<SecretService*> service(bool& fresh);
  // Drops `failed` when it is still the kept one.
  void forget(SecretService* failed);
  // Runs `op` (SecretService*, GError**) -> T on the kept connection, once more on a fresh one
  // when the kept one had gone stale; a GError becomes the SecretsError of to_error.
  template <class T, class Op>
  secrets::SecretsResult<T> with_service(Op op);

  core::Mutex mutex_;
  SecretService* service_ QV_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace quorvane::secrets
