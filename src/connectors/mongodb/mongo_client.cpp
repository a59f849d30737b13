/*
 * Starts libmongoc once per process, sends its log records to the "connectors.mongodb" logger, and
 * turns connection strings into parsed URIs and client pools. parse_uri and open_client_pool each
 * call init_driver first, so libmongoc is started before any URI or client is made, whichever of
 * them runs first. Each pooled client is built by a factory that holds its own shared copy of the
 * URI, so the caller's URI can be freed once the pool is open. Driver errors are split into lost
 * connections and query errors, which tells callers whether to discard the client.
 */
#include "connectors/mongodb/mongo_client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <mutex>
#include <string_view>

#include "core/log.h"
#include "core/redact.h"

namespace quorvane::connectors::mongodb {

namespace {

// Maps libmongoc's levels onto spdlog's, with MESSAGE and INFO both becoming info. The level test
// comes before any scanning of the text, so a record at a level nobody logs costs only the
// mapping.
void route_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  auto logger = log::get("connectors.mongodb");
  spdlog::level::level_enum lvl = spdlog::level::trace;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      lvl = spdlog::level::err;
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      lvl = spdlog::level::warn;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      lvl = spdlog::level::info;
      break;
    case MONGOC_LOG_LEVEL_DEBUG:
      lvl = spdlog::level::debug;
      break;
    case MONGOC_LOG_LEVEL_TRACE:
      lvl = spdlog::level::trace;
      break;
  }
  if (!logger->should_log(lvl)) return;
  // A null message or domain is logged as empty text rather than dereferenced.
  std::string_view text = message ? message : "";
  // A connection string may carry a password in any form; such a record is never written.
  if (text.find("mongodb://") != std::string_view::npos ||
      text.find("mongodb+srv://") != std::string_view::npos) {
    logger->log(lvl, "{}: (record withheld: it names a connection string)", domain ? domain : "");
    return;
  }
  logger->log(lvl, "{}: {}", domain ? domain : "", redact_secrets(text));
}

}  // namespace

void init_driver() {
  static std::once_flag once;
  // call_once makes any other first caller wait until init and the handler are in place, so no
  // record escapes to libmongoc's default handler.
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(route_log, nullptr);
    mongoc_log_trace_disable();
  });
}

ConnectorResult<UriPtr> parse_uri(const std::string& uri,
                                  const std::optional<std::string>& password) {
  init_driver();
  // libmongoc reads both only up to a NUL: the rest would be dropped without a word.
  if (uri.find('\0') != std::string::npos)
    return std::unexpected(
        ConnectorError::connection("the connection string holds a NUL character"));
  if (password && password->find('\0') != std::string::npos)
    return std::unexpected(ConnectorError::connection("the stored password holds a NUL character"));
  // Read only when parsing fails; its message becomes the connection error's text.
  bson_error_t error{};
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) return std::unexpected(ConnectorError::connection(error.message));
  // Applied after parsing, so it overrides whatever password the string held; a false return from
  // libmongoc is reported as a UTF-8 failure.
  if (password && !mongoc_uri_set_password(parsed.get(), password->c_str()))
    return std::unexpected(ConnectorError::connection("the stored password is not valid UTF-8"));
  return parsed;
}

// Works on a copy, so the caller's URI keeps its own options; a socketTimeoutMS written in the
// string wins over `timeout_ms`.
UriPtr with_socket_timeout(const mongoc_uri_t* uri, int32_t timeout_ms) {
  UriPtr copy(mongoc_uri_copy(uri));
  if (!mongoc_uri_has_option(copy.get(), MONGOC_URI_SOCKETTIMEOUTMS))
    mongoc_uri_set_option_as_int32(copy.get(), MONGOC_URI_SOCKETTIMEOUTMS, timeout_ms);
  return copy;
}

std::string hosts_label(const mongoc_uri_t* uri) {
  if (const char* srv = mongoc_uri_get_srv_hostname(uri)) return srv;
  std::string label;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    if (!label.empty()) label += ", ";
    // A Unix socket has no port to show, so its path alone is used. For example, hosts a:27017
    // then b:27018 give "a:27017, b:27018".
    label += h->family == AF_UNIX ? h->host : h->host_and_port;
  }
  return label;
}

ConnectorResult<std::shared_ptr<MongoPool>> open_client_pool(const mongoc_uri_t* uri,
                                                             const PoolOptions& options) {
  init_driver();
  // Shared by every call of the factory and freed with the last copy of it; the const_cast is
  // needed only because mongoc_uri_destroy takes a non-const pointer.
  std::shared_ptr<const mongoc_uri_t> owned(mongoc_uri_copy(uri), [](const mongoc_uri_t* u) {
    mongoc_uri_destroy(const_cast<mongoc_uri_t*>(u));
  });
  auto factory = [owned]() -> OpenResult<MongoClient> {
    bson_error_t error{};
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(owned.get(), &error);
    if (!c) return OpenResult<MongoClient>::fail(error.message);
    // Every pooled client uses the same error API version, so map_mongo_err sees error domains
    // reported one consistent way.
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    return OpenResult<MongoClient>::ok(MongoClient(c));
  };
  auto pool = MongoPool::open(std::move(factory), options);
  if (!pool) return std::unexpected(ConnectorError::connection(pool.error()));
  return std::move(*pool);
}

ConnectorError refused_reply_error(const std::string& why) {
  return ConnectorError::connection_lost(
      fmt::format("the server's answer could not be read ({}); its connection was closed", why));
}

ConnectorError map_mongo_err(const bson_error_t& e) {
  // Only stream and server-selection failures mean the link itself is gone; server-side errors and
  // everything else stay Query errors, so the client is kept.
  if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION)
    return ConnectorError::connection_lost(e.message);
  return ConnectorError::query(e.message);
}

}  // namespace quorvane::connectors::mongodb
