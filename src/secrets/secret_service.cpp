#include "secrets/secret_service.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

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
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    text = fmt::format(
        "no Secret Service is reachable: {}. Start or unlock the desktop keyring (for example "
        "gnome-keyring), then try again.",
        error->message);
  } else {
    text = fmt::format("credential store error: {}", error->message);
  }
  g_error_free(error);
  return SecretsError{std::move(text)};
}

struct Unref {
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

Owned<GHashTable> attributes(const std::string& account) {
  return Owned<GHashTable>(secret_attributes_build(schema(), "service",
                                                   std::string(secrets::kService).c_str(),
                                                   "account", account.c_str(), nullptr));
}

}  // namespace

SecretServiceStore::~SecretServiceStore() {
  core::MutexLock lock(mutex_);
  if (service_) g_object_unref(service_);
}

secrets::SecretsResult<SecretService*> SecretServiceStore::service() {
  core::MutexLock lock(mutex_);
  if (!service_) {
    GError* error = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                        nullptr, &error);
    if (error) {
      if (service_) g_object_unref(service_);
      service_ = nullptr;
      return std::unexpected(to_error(error));
    }
  }
  return static_cast<SecretService*>(g_object_ref(service_));
}

void SecretServiceStore::forget(SecretService* failed) {
  SecretService* dropped = nullptr;
  {
    core::MutexLock lock(mutex_);
    if (service_ == failed) dropped = std::exchange(service_, nullptr);
  }
  if (dropped) g_object_unref(dropped);
}

secrets::SecretsResult<std::optional<std::string>> SecretServiceStore::get_secret(
    std::string_view account) {
  auto opened = service();
  if (!opened) return std::unexpected(std::move(opened.error()));
  Owned<SecretService> svc(*opened);
  auto attrs = attributes(std::string(account));
  GError* error = nullptr;
  Owned<SecretValue> value(
      secret_service_lookup_sync(svc.get(), schema(), attrs.get(), nullptr, &error));
  if (error) {
    forget(svc.get());
    return std::unexpected(to_error(error));
  }
  if (!value) return std::optional<std::string>{};
  const gchar* text = secret_value_get_text(value.get());
  if (!text) return std::unexpected(SecretsError{"credential store error: the item is not text"});
  // The value's own memory is wiped when it goes; this copy is the caller's.
  return std::optional<std::string>{std::string(text)};
}

secrets::SecretsResult<void> SecretServiceStore::set_secret(std::string_view account,
                                                            std::string_view secret) {
  auto opened = service();
  if (!opened) return std::unexpected(std::move(opened.error()));
  Owned<SecretService> svc(*opened);
  const std::string acc(account);
  auto attrs = attributes(acc);
  Owned<SecretValue> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  const gboolean ok =
      secret_service_store_sync(svc.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                acc.c_str(), value.get(), nullptr, &error);
  if (error) {
    forget(svc.get());
    return std::unexpected(to_error(error));
  }
  if (!ok) return std::unexpected(SecretsError{"credential store error: the item was not stored"});
  return {};
}

secrets::SecretsResult<void> SecretServiceStore::delete_secret(std::string_view account) {
  auto opened = service();
  if (!opened) return std::unexpected(std::move(opened.error()));
  Owned<SecretService> svc(*opened);
  auto attrs = attributes(std::string(account));
  GError* error = nullptr;
  // FALSE without an error: there was no item, which counts as deleted.
  secret_service_clear_sync(svc.get(), schema(), attrs.get(), nullptr, &error);
  if (error) {
    forget(svc.get());
    return std::unexpected(to_error(error));
  }
  return {};
}

}  // namespace quorvane::secrets
