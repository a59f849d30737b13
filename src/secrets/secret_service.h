#pragma once
// The credential store of the desktop: the Secret Service over D-Bus (gnome-keyring, KWallet),
// through libsecret. One generic-password item per account, found by the attributes
// service = kService and account = the account name.
//
// With no Secret Service reachable (no session bus, no keyring daemon) every call fails with a
// SecretsError saying so; nothing ever falls back to a file. Calls block; any thread may call.

#include "secrets/secrets.h"

namespace quorvane::secrets {

class SecretServiceStore final : public secrets::SecretStore {
 public:
  secrets::SecretsResult<std::optional<std::string>> get_secret(std::string_view account) override;
  secrets::SecretsResult<void> set_secret(std::string_view account,
                                          std::string_view secret) override;
  secrets::SecretsResult<void> delete_secret(std::string_view account) override;
};

}  // namespace quorvane::secrets
