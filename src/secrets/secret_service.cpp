#include "secrets/secret_service.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace quorvane::secrets {
namespace {

const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their attributes alone, whatever wrote them.
  static const SecretSchema kSchema = {"dev.quorvane.app.Credential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

SecretsError to_error(GError* error) {
  std::string text;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
    text = fmt::format("no Secret Service is reachable: {}", error->message);
  else
    text = fmt::format("credential store error: {}", error->message);
  g_error_free(error);
  return SecretsError{std::move(text)};
}

}  // namespace

secrets::SecretsResult<std::optional<std::string>> SecretServiceStore::get_secret(
    std::string_view account) {
  const std::string acc(account);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                             std::string(secrets::kService).c_str(), "account",
                                             acc.c_str(), nullptr);
  if (error) {
    if (value) secret_password_free(value);
    return std::unexpected(to_error(error));
  }
  if (!value) return std::optional<std::string>{};
  std::string out(value);
  secret_password_free(value);  // wipes the copy libsecret made
  return std::optional<std::string>{std::move(out)};
}

secrets::SecretsResult<void> SecretServiceStore::set_secret(std::string_view account,
                                                            std::string_view secret) {
  const std::string acc(account);
  const std::string value(secret);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, acc.c_str(), value.c_str(), nullptr, &error, "service",
      std::string(secrets::kService).c_str(), "account", acc.c_str(), nullptr);
  if (error) return std::unexpected(to_error(error));
  if (!ok) return std::unexpected(SecretsError{"credential store error: the item was not stored"});
  return {};
}

secrets::SecretsResult<void> SecretServiceStore::delete_secret(std::string_view account) {
  const std::string acc(account);
  GError* error = nullptr;
  // FALSE without an error: there was no item, which counts as deleted.
  secret_password_clear_sync(schema(), nullptr, &error, "service",
                             std::string(secrets::kService).c_str(), "account", acc.c_str(),
                             nullptr);
  if (error) return std::unexpected(to_error(error));
  return {};
}

}  // namespace quorvane::secrets
