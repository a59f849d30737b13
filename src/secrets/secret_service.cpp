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

// The service answered: the object or method asked for is not there, or the call was refused.
bool answered_by_service(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_DBUS_ERROR;
  if (error->domain != G_DBUS_ERROR) return true;
  switch (error->code) {
    case G_DBUS_ERROR_FAILED:
    case G_DBUS_ERROR_NOT_SUPPORTED:
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_INVALID_ARGS:
    case G_DBUS_ERROR_INVALID_SIGNATURE:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
    case G_DBUS_ERROR_PROPERTY_READ_ONLY:
      return true;
    default:
      return false;
  }
}

// A kept connection that fails so no longer speaks to the service it was opened with: the
// name it followed has another owner or none (the daemon was restarted), the bus went, or the
// new daemon does not know our session ("The session does not exist", a D-Bus error libsecret
// maps to no code of its own). A slow service (no reply in time) is not asked twice.
bool stale_connection(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_DBUS_ERROR || error->code == G_IO_ERROR_CLOSED ||
           error->code == G_IO_ERROR_BROKEN_PIPE || error->code == G_IO_ERROR_CONNECTION_CLOSED;
  }
  if (error->domain != G_DBUS_ERROR) return false;
  return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT;
}

bool missing_object(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

SecretsError to_error(GError* error) {
  std::string text;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    text = kLockedText;
  } else if (!answered_by_service(error)) {
    text = fmt::format(fmt::runtime(kUnreachableText), error->message);
  } else {
    text = fmt::format("credential store error: {}", error->message);
  }
  g_error_free(error);
  return SecretsError{std::move(text)};
}

struct Unref {
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(SecretCollection* c) const { g_object_unref(c); }
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

Owned<GHashTable> attributes(const std::string& account) {
  return Owned<GHashTable>(secret_attributes_build(schema(), "service",
                                                   std::string(secrets::kService).c_str(),
                                                   "account", account.c_str(), nullptr));
}

// Whether the service has a collection behind the "default" alias; nullopt with `error` set
// when it could not say.
std::optional<bool> has_default_collection(SecretService* svc, GError** error) {
  Owned<SecretCollection> collection(secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error));
  if (*error) return std::nullopt;
  return collection != nullptr;
}

}  // namespace

SecretServiceStore::~SecretServiceStore() {
  core::MutexLock lock(mutex_);
  if (service_) g_object_unref(service_);
}

secrets::SecretsResult<SecretService*> SecretServiceStore::service(bool& fresh) {
  core::MutexLock lock(mutex_);
  fresh = service_ == nullptr;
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

template <class T, class Op>
secrets::SecretsResult<T> SecretServiceStore::with_service(Op op) {
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    auto opened = service(fresh);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Owned<SecretService> svc(*opened);
    GError* error = nullptr;
    secrets::SecretsResult<T> result = op(svc.get(), &error);
    if (!error) return result;
    forget(svc.get());
    if (attempt == 0 && !fresh && stale_connection(error)) {
      g_error_free(error);
      continue;
    }
    return std::unexpected(to_error(error));
  }
}

secrets::SecretsResult<std::optional<std::string>> SecretServiceStore::get_secret(
    std::string_view account) {
  const std::string acc(account);
  return with_service<std::optional<std::string>>(
      [&](SecretService* svc, GError** error) -> SecretsResult<std::optional<std::string>> {
        auto attrs = attributes(acc);
        // A locked item is unlocked through the service's prompt first (libsecret's lookup
        // would answer "no item" for one that stays locked).
        Owned<GList> items(secret_service_search_sync(
            svc, schema(), attrs.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, error));
        if (*error || !items) return std::optional<std::string>{};
        auto* item = static_cast<SecretItem*>(items.get()->data);
        Owned<SecretValue> value(secret_item_get_secret(item));
        if (!value) {
          // Not loaded: still locked, or the loading failed; asking again says which.
          secret_item_load_secret_sync(item, nullptr, error);
          if (*error) return std::optional<std::string>{};
          value.reset(secret_item_get_secret(item));
        }
        if (!value && secret_item_get_locked(item)) {
          return std::unexpected(SecretsError{std::string(kLockedText)});
        }
        const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
        if (!text) {
          return std::unexpected(SecretsError{"credential store error: the item is not text"});
        }
        // The value's own memory is wiped when it goes; this copy is the caller's.
        return std::optional<std::string>{std::string(text)};
      });
}

secrets::SecretsResult<void> SecretServiceStore::set_secret(std::string_view account,
                                                            std::string_view secret) {
  const std::string acc(account);
  return with_service<void>([&](SecretService* svc, GError** error) -> SecretsResult<void> {
    auto attrs = attributes(acc);
    Owned<SecretValue> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // libsecret unlocks a locked default collection through the service's prompt, and asks
    // the service to create one when there is none.
    const gboolean ok =
        secret_service_store_sync(svc, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  acc.c_str(), value.get(), nullptr, error);
    if (*error && missing_object(*error)) {
      GError* asked = nullptr;
      if (has_default_collection(svc, &asked) == false) {
        SecretsError missing{
            fmt::format(fmt::runtime(kNoDefaultCollectionText), (*error)->message)};
        g_clear_error(error);
        return std::unexpected(std::move(missing));
      }
      if (asked) g_error_free(asked);
    }
    if (*error) return {};
    if (!ok)
      return std::unexpected(SecretsError{"credential store error: the item was not stored"});
    return {};
  });
}

secrets::SecretsResult<void> SecretServiceStore::delete_secret(std::string_view account) {
  const std::string acc(account);
  return with_service<void>([&](SecretService* svc, GError** error) -> SecretsResult<void> {
    auto attrs = attributes(acc);
    // Every item of the account, locked ones unlocked first: libsecret's clear would pass over
    // a locked item and answer as if there were none.
    Owned<GList> items(secret_service_search_sync(
        svc, schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, error));
    for (GList* it = items.get(); it && !*error; it = it->next) {
      secret_item_delete_sync(static_cast<SecretItem*>(it->data), nullptr, error);
    }
    return {};
  });
}

secrets::SecretsResult<std::optional<std::string>> SecretServiceStore::lost_items() {
  return with_service<std::optional<std::string>>(
      [](SecretService* svc, GError** error) -> SecretsResult<std::optional<std::string>> {
        auto has = has_default_collection(svc, error);
        if (!has || *has) return std::optional<std::string>{};
        return std::optional<std::string>{std::string(kDefaultCollectionGone)};
      });
}

}  // namespace quorvane::secrets
